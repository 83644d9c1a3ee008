#include "io/syscall.h"

#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

namespace morv::io {

void waitUntilReady(int fd, Direction direction) {
  const short want = direction == Direction::Read ? POLLIN : POLLOUT;
  for (;;) {
    throwIfInterrupted();
    pollfd fds[2] = {{fd, want, 0}, {interruptWakeupFd(), POLLIN, 0}};
    const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
    int n = poll(fds, count, -1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;  // let the call itself report what is wrong
    }
    throwIfInterrupted();
    if (fds[0].revents != 0) return;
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

void writeAllNoThrow(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t k = ::write(fd, data.data(), data.size());
    if (k > 0) {
      data.remove_prefix(static_cast<std::size_t>(k));
    } else if (k == 0 || errno != EINTR) {
      return;
    }
  }
}

}  // namespace morv::io
