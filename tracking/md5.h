// MD5 through libcrypto, the one place that talks to it.
//
// Md5 digests a byte sequence fed in pieces: one fetched MD5 and one context,
// reused for every sequence (begin, update..., finish). The digest of a
// sequence is the same to the bit however it is cut into pieces.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

struct evp_md_st;
struct evp_md_ctx_st;

namespace text::morvish {

// The 16 digest bytes; compared only for equality.
struct Digest {
  std::array<unsigned char, 16> bytes{};
  friend bool operator==(const Digest& a, const Digest& b) {
    return std::memcmp(a.bytes.data(), b.bytes.data(), 16) == 0;
  }
  // 32 lowercase hexadecimal characters, the bytes in order.
  std::string hex() const;
};

class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void begin();
  void update(const void* data, std::size_t n);
  Digest finish();

 private:
  evp_md_st* md_;
  evp_md_ctx_st* ctx_;
};

Digest md5(std::string_view bytes);

// The digest of zero bytes, computed once.
const Digest& emptyDigest();

}  // namespace text::morvish
