// The interrupt, carried from the SIGINT handler to the thread that runs the
// filter.
//
// The handler only records (noteInterrupt is async-signal-safe): it sets a
// flag and wakes any wait through a self-pipe, so a wait that begins just
// after the signal still ends at once. The run notices the flag at its next
// step and raises Interrupt, which is not an I/O error: the file-read error
// handler lets it pass and the top level ends the process by SIGINT.
#pragma once

#include <exception>

namespace morv::io {

class Interrupt : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

// Creates the self-pipe (descriptors above 2, close-on-exec). Call once at
// start-up, before the SIGINT handler is installed. Failure is tolerated:
// waits then rely on being interrupted by the signal alone.
void initInterruptWakeup();

// Async-signal-safe: records the interrupt and wakes a pending wait.
void noteInterrupt() noexcept;

// Async-signal-safe: whether an interrupt is recorded and not yet taken up.
bool interruptPending() noexcept;

// The interrupt has been taken up (by the top level): waits may wait again,
// so that the end-of-run flushes can still hand over what is pending. A
// second SIGINT then meets the default action.
void acknowledgeInterrupt() noexcept;

// Raises Interrupt when one has been recorded.
void throwIfInterrupted();

// The read end of the self-pipe, or -1; readable once an interrupt came.
int interruptWakeupFd() noexcept;

// Empties the self-pipe; the recorded interrupt stays as it is.
void drainInterruptWakeup() noexcept;

}  // namespace morv::io
