// MD5 through libcrypto, the one place that talks to it.
//
// Md5 digests a byte sequence fed in pieces: one context, held by value and
// reused for every sequence (begin, update..., finish). The digest of a
// sequence is the same to the bit however it is cut into pieces. It uses
// libcrypto's direct MD5 functions, which need no provider and read no
// configuration file, so it works whatever the crypto library is configured
// to offer (a FIPS-only configuration among them), and it cannot fail.
#pragma once

#include <openssl/md5.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace morv::tracking {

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
  void begin();
  void update(const void* data, std::size_t n);
  Digest finish();

 private:
  MD5_CTX ctx_{};
};

Digest md5(std::string_view bytes);

// The digest of zero bytes, computed the first time it is asked for.
const Digest& emptyDigest();

}  // namespace morv::tracking
