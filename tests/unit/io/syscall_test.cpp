// The repeat rules of system calls, against a scripted call: it fails with the
// listed error numbers, one per attempt, and then gives its final result.
#include "io/syscall.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/support/fd.h"

namespace morv::io {
namespace {

// Stands in for a system call: it returns -1 and sets errno while failures remain, and counts its
// attempts so that tests can prove how often it was repeated.
struct ScriptedCall {
  std::vector<int> failures;  // errno of each failing attempt, in order
  long finalResult = 0;       // what the attempt after them returns
  int attempts = 0;

  long operator()() {
    // The count before the increment is this attempt's index. With failures {EINTR, EAGAIN}, calls
    // 0 and 1 fail and call 2 returns finalResult, leaving attempts at 3.
    const auto i = static_cast<std::size_t>(attempts++);
    if (i < failures.size()) {
      errno = failures[i];
      return -1;
    }
    return finalResult;
  }
};

std::string describe(const std::vector<int>& failures) {
  std::string s;
  // strerrorname_np is a glibc extension that returns null for an unknown number, which
  // std::string cannot take, so the rows must use real error numbers.
  for (int e : failures) s += std::string(strerrorname_np(e)) + " ";
  return s.empty() ? "(none)" : s;
}

// ---------------------------------------------------------- successes ----

struct SuccessRow {
  std::vector<int> failures;
  long result;
};

TEST(RetryOnInterrupt, RepeatsAfterEintrAndHandsBackTheResult) {
  // The row with 1000 interruptions shows that the repeats are not cut off after a handful. The
  // row with -2 guards against testing for any negative result.
  const std::vector<SuccessRow> rows = {
      {{}, 42},
      {{}, 0},
      {{}, -2},  // only -1 means failure
      {{EINTR}, 7},
      {{EINTR, EINTR, EINTR, EINTR, EINTR}, 0},
      {std::vector<int>(1000, EINTR), 3},
  };
  for (const SuccessRow& row : rows) {
    SCOPED_TRACE(describe(row.failures) + "then " + std::to_string(row.result));
    ScriptedCall call{row.failures, row.result};
    // std::ref makes the helper call this very object. A copy would do the counting instead, and
    // attempts would still be 0 below.
    EXPECT_EQ(retryOnInterrupt("op", std::ref(call)), row.result);
    EXPECT_EQ(call.attempts, static_cast<int>(row.failures.size()) + 1);
  }
}

TEST(RetryOnInterruptOrWait, RepeatsAfterEintrAndWaitsAfterEagain) {
  // Descriptors that are ready at once, so the waits return.
  test::FdPair pipe = test::makePipe();
  // Nothing reads this byte, so the read end stays ready through every row, while the pipe keeps
  // room for the write end.
  ASSERT_TRUE(test::writeAll(pipe.write.get(), "x"));  // the read end is readable

  const std::vector<SuccessRow> rows = {
      {{}, 5},
      {{EAGAIN}, 5},
      {{EWOULDBLOCK, EWOULDBLOCK, EWOULDBLOCK}, 1},
      {{EINTR, EAGAIN, EINTR, EAGAIN}, 0},
      {std::vector<int>(200, EAGAIN), 9},
  };
  for (const Direction direction : {Direction::Read, Direction::Write}) {
    // The descriptor serves only the waits after EAGAIN. The scripted call never uses it, so no
    // row changes the state of the pipe.
    const int fd = direction == Direction::Read ? pipe.read.get() : pipe.write.get();
    for (const SuccessRow& row : rows) {
      SCOPED_TRACE(std::string(direction == Direction::Read ? "read: " : "write: ") +
                   describe(row.failures));
      ScriptedCall call{row.failures, row.result};
      EXPECT_EQ(retryOnInterruptOrWait("op", std::ref(call), fd, direction), row.result);
      EXPECT_EQ(call.attempts, static_cast<int>(row.failures.size()) + 1);
    }
  }
}

// ----------------------------------------------------------- failures ----

struct FailureRow {
  std::vector<int> failures;  // the last one is the one reported
  IOErrorType kind;
};

// Runs the action and checks each field of the raised record. The number is looked up again
// through strerror, so the description must belong to the same attempt as errorNumber.
void expectRaised(const std::function<void()>& run, const std::string& operation, int number,
                  IOErrorType kind) {
  try {
    run();
    ADD_FAILURE() << "no IOException";
  } catch (const IOException& e) {
    const IOError& r = e.error();
    EXPECT_EQ(kindText(r.kind), kindText(kind));
    EXPECT_EQ(r.errorNumber, std::optional<std::int32_t>(number));
    EXPECT_EQ(r.operation, operation);
    EXPECT_EQ(r.description, std::strerror(number));
    // At this level neither a stream nor a path is known. The output stream tests expect both to
    // be set, so they have to be added above these helpers.
    EXPECT_FALSE(r.stream.has_value());
    EXPECT_FALSE(r.path.has_value());
  }
}

TEST(RetryOnInterrupt, OtherFailuresRaiseTheRecordOfTheirNumber) {
  const std::vector<FailureRow> rows = {
      {{EIO}, IOErrorType::HardwareFault},
      {{EINTR, EINTR, EIO}, IOErrorType::HardwareFault},  // the later attempt's number counts
      {{EACCES}, IOErrorType::PermissionDenied},
      {{EBADF}, IOErrorType::InvalidArgument},
      {{EAGAIN}, IOErrorType::ResourceExhausted},  // no waiting without a descriptor
      {{EINTR, ENOENT}, IOErrorType::NoSuchThing},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(describe(row.failures));
    // The final result is 0, so a wrong extra attempt would succeed and show up as a missing
    // exception.
    ScriptedCall call{row.failures, 0};
    expectRaised([&] { retryOnInterrupt("the step", std::ref(call)); }, "the step",
                 row.failures.back(), row.kind);
    // There is no + 1 here, unlike in the success tests: the last listed failure is itself the
    // final attempt. {EINTR, EINTR, EIO} gives exactly 3.
    EXPECT_EQ(call.attempts, static_cast<int>(row.failures.size())) << "no attempt after the failure";
  }
}

TEST(RetryOnInterruptOrWait, OtherFailuresRaiseTheRecordOfTheirNumber) {
  // An empty pipe with its reader still open accepts writes, so each wait after a scripted EAGAIN
  // returns at once.
  test::FdPair pipe = test::makePipe();
  const std::vector<FailureRow> rows = {
      {{EIO}, IOErrorType::HardwareFault},
      {{EAGAIN, EINTR, EAGAIN, EIO}, IOErrorType::HardwareFault},
      {{EPIPE}, IOErrorType::ResourceVanished},
      {{EINTR, ENOSPC}, IOErrorType::ResourceExhausted},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(describe(row.failures));
    ScriptedCall call{row.failures, 0};
    expectRaised(
        [&] { retryOnInterruptOrWait("write", std::ref(call), pipe.write.get(), Direction::Write); },
        "write", row.failures.back(), row.kind);
    EXPECT_EQ(call.attempts, static_cast<int>(row.failures.size()));
  }
}

// -------------------------------------------------------------- close ----

TEST(CloseOnce, EintrIsNeitherRepeatedNorReported) {
  ScriptedCall call{{EINTR}, 0};
  EXPECT_NO_THROW(closeOnce("close", std::ref(call)));
  // A repeat would return the scripted 0 and go unnoticed without this count. On Linux close
  // releases the number even when it reports EINTR, so a second call could close a descriptor that
  // another thread has just been given.
  EXPECT_EQ(call.attempts, 1);
}

TEST(CloseOnce, SuccessIsOneCall) {
  ScriptedCall call{{}, 0};
  EXPECT_NO_THROW(closeOnce("close", std::ref(call)));
  EXPECT_EQ(call.attempts, 1);
}

TEST(CloseOnce, OtherFailuresAreRaised) {
  for (const int e : {EIO, EBADF, ENOSPC}) {
    SCOPED_TRACE(strerrorname_np(e));
    ScriptedCall call{{e}, 0};
    // The expected kind comes from errnoKind, so this checks that closeOnce uses the common
    // mapping. The tables above pin the kinds themselves.
    expectRaised([&] { closeOnce("close", std::ref(call)); }, "close", e, errnoKind(e));
    EXPECT_EQ(call.attempts, 1);
  }
}

// ---------------------------------------------------- readiness checks ----

TEST(ReadinessCheck, TellsReadyNotReadyAndFailed) {
  test::FdPair pipe = test::makePipe();
  int e = 0;
  // An empty pipe whose writer is open is neither readable nor at end of file. Closing the writing
  // end earlier would change this answer.
  EXPECT_EQ(checkReady(pipe.read.get(), Direction::Read, &e), Readiness::NotReady);
  EXPECT_EQ(checkReady(pipe.write.get(), Direction::Write, &e), Readiness::Ready);
  ASSERT_TRUE(test::writeAll(pipe.write.get(), "x"));
  EXPECT_EQ(checkReady(pipe.read.get(), Direction::Read, &e), Readiness::Ready);

  const int closed = test::closedDescriptor();
  EXPECT_EQ(checkReady(closed, Direction::Read, &e), Readiness::Failed);
  // Failed alone does not give the cause, which arrives through the pointer. The value was 0 at
  // the start, so EBADF must come from a check.
  EXPECT_EQ(e, EBADF);
}

TEST(ReadinessCheck, AFailedCheckBeforeAReadRaisesItsNumber) {
  const int closed = test::closedDescriptor();
  expectRaised([&] { readinessBeforeRead(closed, "read"); }, "read", EBADF,
               IOErrorType::InvalidArgument);
}

TEST(ReadinessCheck, AFailedCheckBeforeAWriteCountsAsReady) {
  // The failure is left for the write itself to report: the output stream test on a closed
  // descriptor expects EBADF under "commitBuffer", not from this check.
  EXPECT_NO_THROW(readinessBeforeWrite(test::closedDescriptor()));
}

TEST(ReadinessCheck, AReadWaitsForDataThatComesLater) {
  // The check finds the pipe empty, waits, and returns once a byte is there.
  test::FdPair pipe = test::makePipe();
  // The byte may arrive before or after the check begins, and the call must return in both cases.
  // The thread uses pipe by reference, so it has to be joined before pipe goes out of scope.
  std::thread writer([&] { test::writeAll(pipe.write.get(), "x"); });
  EXPECT_NO_THROW(readinessBeforeRead(pipe.read.get(), "read"));
  writer.join();
  int e = 0;
  // Still ready, because the wait only looks at the descriptor and leaves the byte for the read
  // that follows.
  EXPECT_EQ(checkReady(pipe.read.get(), Direction::Read, &e), Readiness::Ready);
}

}  // namespace
}  // namespace morv::io
