#include "tracking/md5.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace text::morvish {
namespace {

[[noreturn]] void unavailable() { throw std::runtime_error("MD5 digest unavailable"); }

}  // namespace

std::string Digest::hex() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (std::size_t i = 0; i < 16; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return out;
}

Md5::Md5() : md_(EVP_MD_fetch(nullptr, "MD5", nullptr)), ctx_(EVP_MD_CTX_new()) {
  if (md_ == nullptr || ctx_ == nullptr) {
    EVP_MD_free(md_);
    EVP_MD_CTX_free(ctx_);
    unavailable();
  }
}

Md5::~Md5() {
  EVP_MD_CTX_free(ctx_);
  EVP_MD_free(md_);
}

void Md5::begin() {
  if (EVP_DigestInit_ex2(ctx_, md_, nullptr) != 1) unavailable();
}

void Md5::update(const void* data, std::size_t n) {
  if (EVP_DigestUpdate(ctx_, data, n) != 1) unavailable();
}

Digest Md5::finish() {
  Digest d;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, d.bytes.data(), &len) != 1 || len != 16) unavailable();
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

}  // namespace text::morvish
