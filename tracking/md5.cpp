// MD5_Init, MD5_Update and MD5_Final are deprecated in OpenSSL 3 in favour of
// the EVP interface. They are used on purpose: they are the code behind the
// one-shot MD5, need no provider and read no configuration file, so that a
// configuration offering no MD5 to EVP (default_properties = fips=yes, or only
// the base provider) cannot stop the run. MD5 here detects changes; it is not
// a security function.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "tracking/md5.h"

namespace morv::tracking {

std::string Digest::hex() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (std::size_t i = 0; i < 16; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return out;
}

// The three calls always return 1 (they only compute), so their results are
// not looked at.
void Md5::begin() { MD5_Init(&ctx_); }

void Md5::update(const void* data, std::size_t n) { MD5_Update(&ctx_, data, n); }

Digest Md5::finish() {
  Digest d;
  MD5_Final(d.bytes.data(), &ctx_);
  return d;
}

Digest md5(std::string_view bytes) {
  Md5 m;
  m.begin();
  m.update(bytes.data(), bytes.size());
  return m.finish();
}

const Digest& emptyDigest() {
  static const Digest empty = md5({});
  return empty;
}

}  // namespace morv::tracking
