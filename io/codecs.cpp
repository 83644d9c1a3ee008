#include "io/codecs.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iconv.h>
#include <vector>

#include "io/errno_kind.h"

namespace morv::io {

// ---------------------------------------------------------------- UTF-8 ----

Utf8Scan scanUtf8(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII are the common case: eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // The range the second byte must lie in, and the sequence length.
    unsigned char lo = 0x80, hi = 0xBF;
    std::size_t len;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;       // no overlong forms
      else if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;       // no overlong forms
      else if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return {i, Utf8Status::Invalid};  // 80..C1, F5..FF begin no sequence
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= n) return {i, Utf8Status::Incomplete};
      const unsigned char c = p[i + k];
      const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) return {i, Utf8Status::Invalid};
    }
    i += len;
  }
  return {n, Utf8Status::Complete};
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char32_t nextCodePoint(std::string_view text, std::size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const std::size_t len = utf8Length(p[0]);
  char32_t cp;
  switch (len) {
    case 1: cp = p[0]; break;
    case 2: cp = (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F); break;
    case 3: cp = (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F); break;
    default:
      cp = (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
           (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
  pos += len;
  return cp;
}

namespace {

bool isScalar(std::uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

class Utf8Decoder final : public Decoder {
 public:
  CodingStep step(std::string_view in, std::string& out) override {
    const Utf8Scan s = scanUtf8(reinterpret_cast<const unsigned char*>(in.data()), in.size());
    out.append(in.data(), s.valid);
    return {s.status == Utf8Status::Invalid ? CodingResult::InvalidSequence
                                            : CodingResult::InputUnderflow,
            s.valid, 0};
  }
};

// Internal text is already UTF-8: whole characters are copied while they fit.
class Utf8Encoder final : public Encoder {
 public:
  CodingStep step(std::string_view text, char* out, std::size_t room) override {
    std::size_t n = text.size();
    CodingResult result = CodingResult::InputUnderflow;
    if (n > room) {
      n = room;
      // Back off to the start of the character that does not fit.
      while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
      result = CodingResult::OutputUnderflow;
    }
    std::memcpy(out, text.data(), n);
    return {result, n, n};
  }
};

// ------------------------------------------------------- UTF-16, UTF-32 ----

enum class Order { Unknown, Big, Little };

Order orderOf(CodecKind kind) {
  switch (kind) {
    case CodecKind::Utf16LE:
    case CodecKind::Utf32LE:
      return Order::Little;
    case CodecKind::Utf16BE:
    case CodecKind::Utf32BE:
      return Order::Big;
    default:
      return Order::Unknown;
  }
}

std::uint32_t load(const unsigned char* p, std::size_t width, Order order) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < width; ++k) {
    const std::size_t shift = order == Order::Big ? 8 * (width - 1 - k) : 8 * k;
    v |= std::uint32_t(p[k]) << shift;
  }
  return v;
}

void store(char* p, std::uint32_t v, std::size_t width, Order order) {
  for (std::size_t k = 0; k < width; ++k) {
    const std::size_t shift = order == Order::Big ? 8 * (width - 1 - k) : 8 * k;
    p[k] = static_cast<char>((v >> shift) & 0xFF);
  }
}

// Shared by UTF-16 and UTF-32: a fixed unit width, a byte order that is given
// or read once from a byte-order mark at the start of the stream.
class UnitDecoder final : public Decoder {
 public:
  UnitDecoder(std::size_t width, Order order) : width_(width), initial_(order), order_(order) {}

  void reset() override { order_ = initial_; }

  CodingStep step(std::string_view in, std::string& out) override {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    std::size_t i = 0;
    if (order_ == Order::Unknown) {
      if (n < width_) return {CodingResult::InputUnderflow, 0, 0};
      order_ = Order::Big;
      if (load(p, width_, Order::Big) == 0xFEFF) {
        i = width_;
      } else if (load(p, width_, Order::Little) == 0xFEFF) {
        order_ = Order::Little;
        i = width_;
      }
    }
    while (i + width_ <= n) {
      const std::uint32_t u = load(p + i, width_, order_);
      if (width_ == 4) {
        if (!isScalar(u)) return {CodingResult::InvalidSequence, i, 0};
        appendUtf8(out, u);
        i += 4;
        continue;
      }
      if (u < 0xD800 || u > 0xDFFF) {
        appendUtf8(out, u);
        i += 2;
      } else if (u >= 0xDC00) {
        return {CodingResult::InvalidSequence, i, 0};  // a low surrogate first
      } else {
        if (i + 4 > n) break;  // the low half has not come yet
        const std::uint32_t lo = load(p + i + 2, 2, order_);
        if (lo < 0xDC00 || lo > 0xDFFF) return {CodingResult::InvalidSequence, i, 0};
        appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 4;
      }
    }
    return {CodingResult::InputUnderflow, i, 0};
  }

 private:
  std::size_t width_;
  Order initial_;  // Unknown: detected from a byte-order mark
  Order order_;
};

class UnitEncoder final : public Encoder {
 public:
  UnitEncoder(std::size_t width, Order order)
      : width_(width), order_(order == Order::Unknown ? Order::Big : order),
        writesMark_(order == Order::Unknown), markPending_(writesMark_) {}

  void reset() override { markPending_ = writesMark_; }

  CodingStep step(std::string_view text, char* out, std::size_t room) override {
    std::size_t pos = 0, produced = 0;
    while (pos < text.size()) {
      std::size_t next = pos;
      const char32_t cp = nextCodePoint(text, next);
      if (!isScalar(cp)) return {CodingResult::InvalidSequence, pos, produced};
      const std::size_t units = (width_ == 2 && cp >= 0x10000) ? 2 : 1;
      const std::size_t need = units * width_ + (markPending_ ? width_ : 0);
      if (room - produced < need) return {CodingResult::OutputUnderflow, pos, produced};
      if (markPending_) {
        store(out + produced, 0xFEFF, width_, order_);
        produced += width_;
        markPending_ = false;
      }
      if (units == 2) {
        const char32_t v = cp - 0x10000;
        store(out + produced, 0xD800 + (v >> 10), 2, order_);
        store(out + produced + 2, 0xDC00 + (v & 0x3FF), 2, order_);
      } else {
        store(out + produced, cp, width_, order_);
      }
      produced += units * width_;
      pos = next;
    }
    return {CodingResult::InputUnderflow, pos, produced};
  }

 private:
  std::size_t width_;
  Order order_;
  bool writesMark_;
  bool markPending_;
};

// ------------------------------------------------------------ converter ----

class Iconv {
 public:
  Iconv(const char* to, const char* from) : handle_(iconv_open(to, from)) {
    if (handle_ == reinterpret_cast<iconv_t>(-1)) {
      throw IOException(errnoToIOError(operation::mkTextEncoding, errno));
    }
  }
  ~Iconv() { iconv_close(handle_); }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;

  // Back to the initial shift state; a character held back is thrown away.
  void reset() { iconv(handle_, nullptr, nullptr, nullptr, nullptr); }

  // One conversion call; returns 0 or the error number.
  int convert(const char** in, std::size_t* inLeft, char** out, std::size_t* outLeft) {
    std::size_t r = iconv(handle_, const_cast<char**>(in), inLeft, out, outLeft);
    return r == static_cast<std::size_t>(-1) ? errno : 0;
  }

  // The end of the input: writes what the converter holds back and returns
  // to the initial shift state; E2BIG keeps it held for another call.
  int flush(char** out, std::size_t* outLeft) {
    std::size_t r = iconv(handle_, nullptr, nullptr, out, outLeft);
    return r == static_cast<std::size_t>(-1) ? errno : 0;
  }

 private:
  iconv_t handle_;
};

class ConverterDecoder final : public Decoder {
 public:
  explicit ConverterDecoder(const std::string& charset) : cd_("UTF-32LE", charset.c_str()) {}

  void reset() override { cd_.reset(); }

  CodingStep step(std::string_view in, std::string& out) override {
    const char* src = in.data();
    std::size_t left = in.size();
    for (;;) {
      char* dst = reinterpret_cast<char*>(units_.data());
      std::size_t room = units_.size() * 4;
      const int e = cd_.convert(&src, &left, &dst, &room);
      if (!append((units_.size() * 4 - room) / 4, out)) {
        // Not expected of a converter; treat it as an invalid input byte.
        return {CodingResult::InvalidSequence, std::size_t(src - in.data()), 0};
      }
      const std::size_t used = static_cast<std::size_t>(src - in.data());
      if (e == 0 || e == EINVAL) return {CodingResult::InputUnderflow, used, 0};
      if (e == E2BIG) continue;
      if (e == EILSEQ) return {CodingResult::InvalidSequence, used, 0};
      throw IOException(errnoToIOError("iconv", e));
    }
  }

  CodingResult finish(std::string& out) override {
    for (;;) {
      char* dst = reinterpret_cast<char*>(units_.data());
      std::size_t room = units_.size() * 4;
      const int e = cd_.flush(&dst, &room);
      if (!append((units_.size() * 4 - room) / 4, out)) return CodingResult::InvalidSequence;
      if (e == 0) return CodingResult::InputUnderflow;
      if (e == E2BIG) continue;
      if (e == EILSEQ || e == EINVAL) return CodingResult::InvalidSequence;
      throw IOException(errnoToIOError("iconv", e));
    }
  }

 private:
  // Appends the first `made` code points of units_; false at one that is no
  // scalar value.
  bool append(std::size_t made, std::string& out) const {
    for (std::size_t k = 0; k < made; ++k) {
      const auto* b = reinterpret_cast<const unsigned char*>(&units_[k]);
      const std::uint32_t cp = load(b, 4, Order::Little);
      if (!isScalar(cp)) return false;
      appendUtf8(out, cp);
    }
    return true;
  }

  Iconv cd_;
  std::array<std::uint32_t, 1024> units_{};
};

class ConverterEncoder final : public Encoder {
 public:
  explicit ConverterEncoder(const std::string& charset) : cd_(charset.c_str(), "UTF-32LE") {}

  // After a finished conversion the converter is in its initial state
  // already: a reused encoder then costs no extra call.
  void reset() override {
    if (!initial_) cd_.reset();
    initial_ = true;
  }

  CodingStep step(std::string_view text, char* out, std::size_t room) override {
    initial_ = false;
    // Code points of the text, with the text offset of each, so that what the
    // converter took can be told in text bytes.
    units_.clear();
    offsets_.clear();
    // At most kChars characters a step: the caller comes back for the rest,
    // so a long text costs time in proportion to its length.
    std::size_t pos = 0;
    for (std::size_t n = 0; pos < text.size() && n < kChars; ++n) {
      offsets_.push_back(pos);
      char32_t cp = nextCodePoint(text, pos);
      char le[4];
      store(le, cp, 4, Order::Little);
      units_.append(le, 4);
    }
    offsets_.push_back(pos);
    const char* src = units_.data();
    std::size_t left = units_.size();
    char* dst = out;
    std::size_t outLeft = room;
    const int e = cd_.convert(&src, &left, &dst, &outLeft);
    const std::size_t chars = static_cast<std::size_t>(src - units_.data()) / 4;
    const CodingStep step{CodingResult::InputUnderflow, offsets_[chars], room - outLeft};
    if (e == 0) return step;
    if (e == E2BIG) return {CodingResult::OutputUnderflow, step.used, step.produced};
    if (e == EILSEQ || e == EINVAL) return {CodingResult::InvalidSequence, step.used, step.produced};
    throw IOException(errnoToIOError("iconv", e));
  }

  CodingStep finish(char* out, std::size_t room) override {
    char* dst = out;
    std::size_t outLeft = room;
    const int e = cd_.flush(&dst, &outLeft);
    const std::size_t produced = room - outLeft;
    initial_ = e == 0;
    if (e == 0) return {CodingResult::InputUnderflow, 0, produced};
    if (e == E2BIG) return {CodingResult::OutputUnderflow, 0, produced};
    if (e == EILSEQ || e == EINVAL) return {CodingResult::InvalidSequence, 0, produced};
    throw IOException(errnoToIOError("iconv", e));
  }

  bool holdsBack() const override { return true; }

 private:
  static constexpr std::size_t kChars = 2047;
  Iconv cd_;
  bool initial_ = true;  // no step since the open, the last reset or a finish
  std::string units_;
  std::vector<std::size_t> offsets_;
};

}  // namespace

std::unique_ptr<Decoder> makeUtf8Decoder() { return std::make_unique<Utf8Decoder>(); }
std::unique_ptr<Encoder> makeUtf8Encoder() { return std::make_unique<Utf8Encoder>(); }
std::unique_ptr<Decoder> makeUtf16Decoder(CodecKind kind) {
  return std::make_unique<UnitDecoder>(2, orderOf(kind));
}
std::unique_ptr<Encoder> makeUtf16Encoder(CodecKind kind) {
  return std::make_unique<UnitEncoder>(2, orderOf(kind));
}
std::unique_ptr<Decoder> makeUtf32Decoder(CodecKind kind) {
  return std::make_unique<UnitDecoder>(4, orderOf(kind));
}
std::unique_ptr<Encoder> makeUtf32Encoder(CodecKind kind) {
  return std::make_unique<UnitEncoder>(4, orderOf(kind));
}
std::unique_ptr<Decoder> makeConverterDecoder(const std::string& charset) {
  return std::make_unique<ConverterDecoder>(charset);
}
std::unique_ptr<Encoder> makeConverterEncoder(const std::string& charset) {
  return std::make_unique<ConverterEncoder>(charset);
}

}  // namespace morv::io
