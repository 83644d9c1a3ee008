// The process set-up that every unit test relies on, made before any test runs
// (ctest runs each test in a process of its own, so each gets it):
//  - the character-type locale is C.UTF-8, whatever the environment carries,
//    so that the locale encoding (asked once per process, then kept) is UTF-8;
//  - SIGPIPE is ignored, so that a write to a pipe whose reader has gone fails
//    with EPIPE instead of ending the test binary.
#include <gtest/gtest.h>

#include <csignal>
#include <clocale>

#include "io/encoding.h"

namespace {

class UnitTestProcess : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr) << "the C.UTF-8 locale is missing";
    ASSERT_NE(std::signal(SIGPIPE, SIG_IGN), SIG_ERR);
  }
};

[[maybe_unused]] ::testing::Environment* const kProcess =
    ::testing::AddGlobalTestEnvironment(new UnitTestProcess);

TEST(UnitTestProcess, LocaleEncodingIsUtf8) {
  EXPECT_EQ(morv::io::codecFor(morv::io::localeCharsetName()), morv::io::CodecKind::Utf8)
      << "charset name: " << morv::io::localeCharsetName();
}

}  // namespace
