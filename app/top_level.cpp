#include "app/top_level.h"

#include <csignal>
#include <cstring>
#include <unistd.h>

#include "io/interrupt.h"
#include "io/io_error.h"
#include "io/syscall.h"

namespace morv::app {
namespace {

// Set once at start-up; the memory report reads it without allocating.
std::string gName;
volatile std::sig_atomic_t gStartupInterrupted = 0;

void onStartupInterrupt(int) {
  // A second SIGINT while start-up is broken off ends the process at once.
  if (gStartupInterrupted) _exit(252);
  const int saved = errno;
  gStartupInterrupted = 1;
  io::noteInterrupt();
  errno = saved;
}

void onRunInterrupt(int) {
  const int saved = errno;
  io::noteInterrupt();
  errno = saved;
}

void onPipe(int) {}

void onStop(int) {
  const int saved = errno;
  kill(getpid(), SIGSTOP);
  errno = saved;
}

void install(int signal, void (*handler)(int), int flags) {
  struct sigaction sa{};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  sigaction(signal, &sa, nullptr);
}

// Writes the report line straight to descriptor 2; a failure is ignored, an
// interrupt is told to the caller.
io::WriteEnd report(std::string_view text) {
  std::string line(programName());
  line += ": ";
  line += text;
  line += '\n';
  return io::writeAllNoThrow(2, line);
}

// The failure's own text, ending before its first NUL.
std::string failureText(std::exception_ptr failure) {
  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const io::IOException& e) {
    text = io::renderIOError(e.error());
  } catch (const std::exception& e) {
    text = e.what();
  }
  return text.substr(0, text.find('\0'));
}

bool isBrokenStdoutPipe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const io::IOException& e) {
    const io::IOError& r = e.error();
    return r.kind == io::IOErrorType::ResourceVanished && r.errorNumber == EPIPE && r.stream &&
           r.stream->which == io::StreamRef::Which::Stdout;
  } catch (...) {
    return false;
  }
}

bool isInterrupt(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const io::Interrupt&) {
    return true;
  } catch (...) {
    return false;
  }
}

void setInterruptBlocked(bool blocked) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigprocmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Ends the process by SIGINT, so that the parent sees it; async-signal-safe.
[[noreturn]] void dieBySigint() noexcept {
  install(SIGINT, SIG_DFL, 0);
  setInterruptBlocked(false);
  raise(SIGINT);
  _exit(128 + SIGINT);  // not reached: SIGINT's default action ends the process
}

void resetSignalDispositions() {
  for (int s : {SIGINT, SIGPIPE, SIGTSTP}) install(s, SIG_DFL, 0);
}

// Standard output, then standard error; failures are ignored.
void flushStdHandles(const StandardStreams& streams) {
  if (streams.out != nullptr) streams.out->flush();
  if (streams.err != nullptr) streams.err->flush();
}

[[noreturn]] void interruptEnd(const StandardStreams& streams) {
  flushStdHandles(streams);
  resetSignalDispositions();
  dieBySigint();
}

}  // namespace

std::string_view programNameFrom(const char* argv0) {
  if (argv0 == nullptr) return {};
  std::string_view name(argv0);
  const std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

void setProgramName(std::string_view name) { gName.assign(name); }

std::string_view programName() { return gName; }

void installStartupSignals() {
  install(SIGINT, onStartupInterrupt, 0);
  install(SIGPIPE, onPipe, 0);
  install(SIGTSTP, onStop, 0);
}

bool beginRun() {
  // SIGINT is held back from the check to the new handler, so that one that
  // comes in between reaches whichever handler is then in place.
  setInterruptBlocked(true);
  const bool interrupted = gStartupInterrupted != 0;
  if (!interrupted) install(SIGINT, onRunInterrupt, SA_RESETHAND);
  setInterruptBlocked(false);
  return !interrupted;
}

int endRun(int status, const StandardStreams& streams) {
  flushStdHandles(streams);
  resetSignalDispositions();
  return status;
}

int handleTopLevel(std::exception_ptr failure, const StandardStreams& streams,
                   io::LocaleCodecs& codecs) {
  const bool interrupted = isInterrupt(failure);
  if (interrupted) io::acknowledgeInterrupt();
  flushStdHandles(streams);
  if (interrupted) interruptEnd(streams);
  if (isBrokenStdoutPipe(failure)) return endRun(0, streams);
  if (streams.out != nullptr) streams.out->flush();
  // Making the text raises nothing: the report's encoding leaves out what it
  // cannot represent, and without a converter the text stands as it is.
  if (report(codecs.encodeReport(failureText(failure))) == io::WriteEnd::Interrupted) {
    // SIGINT broke off the wait for a slow reader of the report.
    io::acknowledgeInterrupt();
    interruptEnd(streams);
  }
  return endRun(1, streams);
}

int startupInterruptEnd(io::LocaleCodecs& codecs) {
  // The interrupt is taken up: the report waits for its reader, and a second
  // SIGINT meets the start-up handler, which ends the process at once.
  io::acknowledgeInterrupt();
  report(codecs.encodeReport("interrupted"));
  return endRun(252, {});
}

void memoryRefused(std::size_t requested) noexcept {
  char tail[96];
  std::size_t n = 0;
  auto put = [&](const char* s, std::size_t len) {
    std::memcpy(tail + n, s, len);
    n += len;
  };
  static constexpr char head[] = ": memory allocation failed (requested ";
  put(head, sizeof head - 1);
  char digits[24];
  std::size_t d = sizeof digits;
  do {
    digits[--d] = static_cast<char>('0' + requested % 10);
    requested /= 10;
  } while (requested != 0);
  put(digits + d, sizeof digits - d);
  static constexpr char end[] = " bytes)\n";
  put(end, sizeof end - 1);
  if (io::writeAllNoThrow(2, gName) == io::WriteEnd::Interrupted ||
      io::writeAllNoThrow(2, std::string_view(tail, n)) == io::WriteEnd::Interrupted) {
    // SIGINT broke off the wait for a slow reader: during start-up the
    // start-up interrupt's status, afterwards the end by SIGINT.
    if (gStartupInterrupted) _exit(252);
    dieBySigint();
  }
  _exit(1);
}

}  // namespace morv::app
