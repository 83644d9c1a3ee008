// MD5 through libcrypto: the test suite of RFC 1321, the hexadecimal form,
// and the same digest however the input is cut into pieces.
#include "tracking/md5.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morv::tracking {
namespace {

struct Vector {
  std::string message;
  const char* digest;
};

// The list is built on the first call and then shared by the tests that walk through it.
const std::vector<Vector>& rfc1321() {
  static const std::vector<Vector> v = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  return v;
}

TEST(Md5, Rfc1321TestSuite) {
  for (const Vector& v : rfc1321()) {
    EXPECT_EQ(md5(v.message).hex(), v.digest) << "MD5 (\"" << v.message << "\")";
  }
}

TEST(Md5, BinaryContent) {
  std::string all;
  // Covers every byte value, including NUL and those above 127, which are negative where char is
  // signed.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(md5(all).hex(), "e2c865db4162bed963bfaa9ef6ac18f0");
  // One NUL byte must not digest like the empty text: the length counts, not a terminator.
  EXPECT_EQ(md5(std::string(1, '\0')).hex(), "93b885adfe0da089cdf634904fd59f71");
}

TEST(Md5, TheSameDigestInPiecesOfEverySize) {
  Md5 m;  // one object, reused for every sequence
  for (const Vector& v : rfc1321()) {
    // The 80-byte message in pieces of 7 makes eleven full pieces and a last one of 3. The tenth
    // piece covers bytes 63 to 69 and so straddles MD5's 64-byte block boundary. For the empty
    // message the inner loop does not run, and begin followed directly by finish must give the
    // digest of zero bytes.
    for (std::size_t piece = 1; piece <= 7; ++piece) {
      SCOPED_TRACE("\"" + v.message + "\" in pieces of " + std::to_string(piece));
      m.begin();
      for (std::size_t at = 0; at < v.message.size(); at += piece) {
        const std::size_t n = std::min(piece, v.message.size() - at);
        m.update(v.message.data() + at, n);
        m.update(v.message.data() + at, 0);  // an empty piece changes nothing
      }
      const Digest d = m.finish();
      EXPECT_EQ(d.hex(), v.digest);
      EXPECT_TRUE(d == md5(v.message));
    }
  }
}

TEST(Md5, BeginStartsAFreshSequence) {
  Md5 m;
  m.begin();
  m.update("leftover", 8);
  // Drops the eight bytes already taken in, although finish was never called for them. A reader
  // that abandons a file halfway depends on this when it reuses the object.
  m.begin();
  m.update("abc", 3);
  EXPECT_EQ(m.finish().hex(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Digest, HexIsThirtyTwoLowercaseDigitsWithLeadingZeros) {
  Digest d;
  // i * 17 repeats the hexadecimal digit of i: 10 gives 170, which is 0xaa, and 15 gives 255,
  // which still fits a byte.
  for (std::size_t i = 0; i < 16; ++i) d.bytes[i] = static_cast<unsigned char>(i * 17);  // 00 11 .. ff
  EXPECT_EQ(d.hex(), "00112233445566778899aabbccddeeff");
  Digest z;
  EXPECT_EQ(z.hex(), std::string(32, '0'));
  // A value below 16 needs its leading zero, and the letter must come out in lowercase: 0a.
  z.bytes[15] = 0x0A;
  EXPECT_EQ(z.hex(), std::string(30, '0') + "0a");
}

TEST(Digest, EqualExactlyWhenAllSixteenBytesAreEqual) {
  const Digest a = md5("abc");
  for (std::size_t i = 0; i < 16; ++i) {
    Digest b = a;
    // Flipping a single bit at each position in turn catches a comparison that skips a byte or
    // stops early.
    b.bytes[i] ^= 0x01;
    EXPECT_FALSE(a == b) << "byte " << i;
  }
  EXPECT_TRUE(a == md5("abc"));
}

TEST(EmptyDigest, IsTheDigestOfZeroBytes) {
  EXPECT_TRUE(emptyDigest() == md5(""));
  EXPECT_EQ(emptyDigest().hex(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(&emptyDigest(), &emptyDigest()) << "computed once and shared";
}

}  // namespace
}  // namespace morv::tracking
