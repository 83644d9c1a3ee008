// How the run ends: the program's name, the signal dispositions, the flushes,
// the top-level failure handler and the report of refused memory.
//
// Exit statuses: 0 at the end of input and after a broken pipe on standard
// output (silent); 1 after any other failure, with one report line
// "name: text" written straight to descriptor 2; death by SIGINT after an
// interrupt once the run has begun; 252 after one during start-up.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "io/encoding.h"
#include "io/output.h"

namespace morv::app {

// The part of argv[0] after its last "/" (the whole element without one);
// empty when the element is missing or ends with "/".
std::string_view programNameFrom(const char* argv0);

// Keeps the program's name for every report (a copy, so that the memory
// report needs no allocation).
void setProgramName(std::string_view name);
std::string_view programName();

// Start-up: SIGINT (start-up handler), SIGPIPE (does nothing), SIGTSTP (stops
// the process with SIGSTOP), whatever the process inherited.
void installStartupSignals();
// The end of start-up. False when SIGINT came during start-up: the start-up
// handler stays in place for startupInterruptEnd. Otherwise the run begins:
// SIGINT records the interrupt, is reset to the default action on delivery,
// and interrupted calls are not restarted. No SIGINT is lost in between.
bool beginRun();

// The two output streams of the run, as far as they have been set up.
struct StandardStreams {
  io::OutputStream* out = nullptr;
  io::OutputStream* err = nullptr;
};

// The end of the run: standard output, then standard error flushed (failures
// ignored), the three dispositions back to the default, then the status to
// exit with.
int endRun(int status, const StandardStreams& streams);

// The status to exit with for the failure that left the run; the report's
// text is encoded by `codecs`. Ends the process itself (by SIGINT) after an
// interrupt, also one that breaks off the wait for a slow reader of the
// report.
int handleTopLevel(std::exception_ptr failure, const StandardStreams& streams,
                   io::LocaleCodecs& codecs);

// The start-up interrupt's end: the report "interrupted", status 252. A second
// SIGINT meanwhile ends the process at once with 252 and nothing more.
int startupInterruptEnd(io::LocaleCodecs& codecs);

// "name: memory allocation failed (requested N bytes)", then _exit(1) at once:
// nothing flushed, no disposition set back. Async-signal-safe, no allocation.
// A SIGINT that breaks off the wait for a slow reader ends the process by
// SIGINT instead (with 252 during start-up).
[[noreturn]] void memoryRefused(std::size_t requested) noexcept;

}  // namespace morv::app
