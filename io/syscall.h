// The repeat rules for system calls, in one place.
//
//  - retryOnInterrupt: -1 with EINTR makes the same call again (unless an
//    interrupt has been recorded: then Interrupt is raised); any other -1
//    raises errnoToIOError(operation, errno) with no stream and no path.
//  - retryOnInterruptOrWait: the same, and -1 with EAGAIN waits, with no time
//    limit, until the descriptor is ready for the direction, then repeats.
//  - The readiness check of descriptors 0, 1 and 2: select with a zero timeout
//    before each read of standard input and each write of an output stream.
//  - writeAllNoThrow: the writer of the report lines, which ends the run and
//    so cannot raise; it tells how it ended instead (see there).
//
// errno is read once, right after the failed call. No other file holds an
// EINTR or EAGAIN loop.
#pragma once

#include <cerrno>
#include <string_view>

#include "io/errno_kind.h"
#include "io/interrupt.h"

namespace morv::io {

enum class Direction { Read, Write };

// Waits until fd is ready for the direction (or in error, or hung up), with no
// time limit. An interrupt breaks the wait off with Interrupt.
void waitUntilReady(int fd, Direction direction);

// The same wait without raising: false when an interrupt has been recorded,
// before the wait or during it. Async-signal-safe.
bool waitReadyUnlessInterrupted(int fd, Direction direction) noexcept;

enum class Readiness { Ready, NotReady, Failed };

// select on fd alone with a zero timeout, made again after EINTR. On Failed,
// *errorNumber holds the error number.
Readiness checkReady(int fd, Direction direction, int* errorNumber);

// Before reading a standard descriptor: waits while it is not ready; a failed
// check raises errnoToIOError(operation, its number) and no read is made.
void readinessBeforeRead(int fd, std::string_view operation);

// Before writing a standard descriptor: waits while it is not ready; a failed
// check counts as ready, so that the write reports the error.
void readinessBeforeWrite(int fd);

namespace detail {

// The repeat loop of both wrappers; onAgain waits and returns true where EAGAIN
// is to be waited out, or returns false where it is a failure like any other.
template <class Call, class OnAgain>
auto repeatCall(std::string_view operation, Call& call, OnAgain onAgain) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (result != -1) return result;
    const int e = errno;
    if (e == EINTR) {
      throwIfInterrupted();
      continue;
    }
    if ((e == EAGAIN || e == EWOULDBLOCK) && onAgain()) continue;
    raiseErrno(operation, e);
  }
}

}  // namespace detail

template <class Call>
auto retryOnInterrupt(std::string_view operation, Call call) -> decltype(call()) {
  return detail::repeatCall(operation, call, [] { return false; });
}

template <class Call>
auto retryOnInterruptOrWait(std::string_view operation, Call call, int fd, Direction direction)
    -> decltype(call()) {
  return detail::repeatCall(operation, call, [&] {
    waitUntilReady(fd, direction);
    return true;
  });
}

}  // namespace morv::io

namespace morv::io {

// close follows retryOnInterrupt, except that EINTR ends it: Linux releases
// the descriptor even then, so a second close could only fail with EBADF.
template <class Call>
void closeOnce(std::string_view operation, Call call) {
  if (call() == -1) {
    int e = errno;
    if (e != EINTR) raiseErrno(operation, e);
  }
}

enum class WriteEnd { Written, Interrupted, Failed };

// Writes all of data to fd, for the report lines that end the run (the
// failure report, the start-up interrupt's report and the memory report).
// Before each write it waits, with no time limit, until fd is writable;
// partial writes are continued.
//  - EINTR: the write is made again, unless an interrupt has been recorded.
//  - EAGAIN: waits until fd is writable and writes again.
//  - An interrupt recorded before the data is all written (before the call,
//    between writes, during a wait or a write) ends it with Interrupted and
//    the rest unwritten, so that a wait for a slow reader is broken off as
//    every other wait is.
//  - Any other failure, or a write that takes nothing: Failed, with nothing
//    more written.
// Raises nothing and allocates nothing; async-signal-safe.
WriteEnd writeAllNoThrow(int fd, std::string_view data) noexcept;

}  // namespace morv::io
