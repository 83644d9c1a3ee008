// Helpers shared by the fuzz targets: glibc's iconv as the reference decoder,
// and a failure report that shows the input.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

inline std::string hex(const unsigned char* p, std::size_t n) {
  return hex(std::string_view(reinterpret_cast<const char*>(p), n));
}

// Prints what went wrong and aborts, so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "\n*** fuzz check failed: %s\n%s\n", what, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                     \
  do {                                               \
    if (!(cond)) ::fuzz::fail(#cond, (detail));      \
  } while (0)

enum class Verdict { Complete, Incomplete, Invalid };

inline const char* verdictName(Verdict v) {
  switch (v) {
    case Verdict::Complete: return "complete";
    case Verdict::Incomplete: return "incomplete";
    case Verdict::Invalid: return "invalid";
  }
  return "?";
}

struct IconvResult {
  std::size_t used = 0;           // input bytes converted
  Verdict verdict = Verdict::Complete;  // ok / EINVAL / EILSEQ
  std::vector<char32_t> codePoints;     // what the converted bytes gave
};

// One conversion of all of [p, p+n) to UTF-32LE by a freshly opened
// converter (a fresh one each time: glibc keeps the byte order it detected
// for "UTF-16" and "UTF-32" in the handle).
inline IconvResult iconvDecode(const char* from, const unsigned char* p, std::size_t n) {
  iconv_t cd = iconv_open("UTF-32LE", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) fail("iconv_open", from);
  // No input byte gives more than one code point.
  std::vector<char> out(4 * n + 4);
  char* in = const_cast<char*>(reinterpret_cast<const char*>(p));
  std::size_t inLeft = n;
  char* dst = out.data();
  std::size_t outLeft = out.size();
  const std::size_t r = iconv(cd, &in, &inLeft, &dst, &outLeft);
  const int e = errno;
  iconv_close(cd);

  IconvResult res;
  res.used = n - inLeft;
  if (r == static_cast<std::size_t>(-1)) {
    if (e == EINVAL) {
      res.verdict = Verdict::Incomplete;
    } else if (e == EILSEQ) {
      res.verdict = Verdict::Invalid;
    } else {
      fail("iconv failed unexpectedly", std::string(from) + ": " + std::strerror(e));
    }
  }
  const std::size_t units = (out.size() - outLeft) / 4;
  for (std::size_t k = 0; k < units; ++k) {
    const auto* b = reinterpret_cast<const unsigned char*>(out.data() + 4 * k);
    res.codePoints.push_back(char32_t(b[0]) | char32_t(b[1]) << 8 | char32_t(b[2]) << 16 |
                             char32_t(b[3]) << 24);
  }
  return res;
}

inline std::string codePointList(const std::vector<char32_t>& cps) {
  std::string out;
  char buf[16];
  for (char32_t c : cps) {
    std::snprintf(buf, sizeof buf, "%sU+%04X", out.empty() ? "" : " ", unsigned(c));
    out += buf;
  }
  return out;
}

// A small deterministic generator for choices derived from the input.
struct Rng {
  std::uint64_t state;
  explicit Rng(std::uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ULL + 0x2545F4914F6CDD1DULL) {}
  std::uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
  }
};

inline std::uint64_t hashBytes(const std::uint8_t* p, std::size_t n) {
  std::uint64_t h = 1469598103934665603ULL;
  for (std::size_t k = 0; k < n; ++k) h = (h ^ p[k]) * 1099511628211ULL;
  return h;
}

}  // namespace fuzz
