/*
 * Records an interrupt twice: in a flag that code can test, and as a byte in a pipe whose read end
 * can wake a waiting poll. Acknowledging clears both, while throwIfInterrupted leaves the flag
 * set. Until the pipe is set up, the flag works alone.
 */
#include "io/interrupt.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace morv::io {
namespace {

volatile std::sig_atomic_t gInterrupted = 0;
int gWakeRead = -1;
int gWakeWrite = -1;

// Moves a descriptor above the standard ones, so that a closed 0, 1 or 2 stays
// closed for the run.
int raiseAboveStd(int fd) {
  if (fd > 2) return fd;
  // Gives -1 on failure; the original is closed either way.
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

}  // namespace

void initInterruptWakeup() {
  if (gWakeRead >= 0) return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  int r = raiseAboveStd(fds[0]);
  int w = raiseAboveStd(fds[1]);
  if (r < 0 || w < 0) {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
    return;
  }
  gWakeRead = r;
  gWakeWrite = w;
}

void noteInterrupt() noexcept {
  gInterrupted = 1;
  if (gWakeWrite >= 0) {
    char byte = 1;
    // Non-blocking: a full pipe refuses the byte but is readable already.
    ssize_t ignored = write(gWakeWrite, &byte, 1);
    (void)ignored;
  }
}

bool interruptPending() noexcept { return gInterrupted != 0; }

void acknowledgeInterrupt() noexcept {
  gInterrupted = 0;
  drainInterruptWakeup();
}

void drainInterruptWakeup() noexcept {
  if (gWakeRead < 0) return;
  char bytes[64];
  while (read(gWakeRead, bytes, sizeof bytes) > 0) {
  }
}

void throwIfInterrupted() {
  if (gInterrupted) throw Interrupt();
}

int interruptWakeupFd() noexcept { return gWakeRead; }

}  // namespace morv::io
