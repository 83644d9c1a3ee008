#include "io/syscall.h"

#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

namespace morv::io {

void waitUntilReady(int fd, Direction direction) {
  if (!waitReadyUnlessInterrupted(fd, direction)) throw Interrupt();
}

bool waitReadyUnlessInterrupted(int fd, Direction direction) noexcept {
  const short want = direction == Direction::Read ? POLLIN : POLLOUT;
  for (;;) {
    if (interruptPending()) return false;
    pollfd fds[2] = {{fd, want, 0}, {interruptWakeupFd(), POLLIN, 0}};
    const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
    int n = poll(fds, count, -1);
    if (n < 0) {
      const int e = errno;
      if (e == EINTR || e == EAGAIN) continue;
      return true;  // let the call itself report what is wrong
    }
    if (interruptPending()) return false;
    if (fds[0].revents != 0) return true;
    if (count == 2 && fds[1].revents != 0) drainInterruptWakeup();  // a stale wake-up
  }
}

Readiness checkReady(int fd, Direction direction, int* errorNumber) {
  for (;;) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval zero{0, 0};
    int n = direction == Direction::Read ? select(fd + 1, &set, nullptr, nullptr, &zero)
                                         : select(fd + 1, nullptr, &set, nullptr, &zero);
    if (n > 0) return Readiness::Ready;
    if (n == 0) return Readiness::NotReady;
    int e = errno;
    if (e == EINTR) {
      throwIfInterrupted();
      continue;
    }
    *errorNumber = e;
    return Readiness::Failed;
  }
}

void readinessBeforeRead(int fd, std::string_view operation) {
  int e = 0;
  switch (checkReady(fd, Direction::Read, &e)) {
    case Readiness::Ready:
      return;
    case Readiness::NotReady:
      waitUntilReady(fd, Direction::Read);
      return;
    case Readiness::Failed:
      raiseErrno(operation, e);
  }
}

void readinessBeforeWrite(int fd) {
  int e = 0;
  if (checkReady(fd, Direction::Write, &e) == Readiness::NotReady) {
    waitUntilReady(fd, Direction::Write);
  }
}

}  // namespace morv::io

namespace morv::io {

WriteEnd writeAllNoThrow(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    // Waiting in poll rather than in a blocking write lets the interrupt's
    // self-pipe end the wait even when SIGINT came just before it began.
    if (!waitReadyUnlessInterrupted(fd, Direction::Write)) return WriteEnd::Interrupted;
    const ssize_t k = ::write(fd, data.data(), data.size());
    if (k > 0) {
      data.remove_prefix(static_cast<std::size_t>(k));
      continue;
    }
    if (k == 0) return WriteEnd::Failed;
    const int e = errno;
    if (e != EINTR && e != EAGAIN && e != EWOULDBLOCK) return WriteEnd::Failed;
    // EINTR and EAGAIN: the next round stops for a recorded interrupt, or
    // waits until fd is writable and writes again.
  }
  return WriteEnd::Written;
}

}  // namespace morv::io
