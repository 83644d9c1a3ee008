// morvmd5: writes the path lines of standard input whose file content is new
// or has changed since the same line last appeared in the run.
//
// Start-up sets the character-type locale, the program's name and the signal
// dispositions; the run then reads path lines, digests each file, and writes
// every line that passes, one line at a time, before it reads the next.
#include <clocale>

#include "app/top_level.h"
#include "io/input.h"
#include "io/interrupt.h"
#include "io/output.h"
#include "tracking/digest_line.h"
#include "tracking/filter.h"

namespace morv::app {
namespace {

// The run: the three streams set up (standard input, output, error, in this
// order), then every line filtered, each passed line written before the next
// one is read.
void main() {
  io::InputText input(0);
  io::stdoutStream().setUp();
  io::stderrStream().setUp();
  io::LineReader lines(input);
  text::morvish::LineDigester digester;
  text::morvish::DigestTable table;

  text::morvish::filterLines(
      table, [&] { return lines.next(); }, [&](std::string_view line) { return digester(line); },
      [](std::string_view line) {
        io::throwIfInterrupted();
        io::stdoutStream().writeLine(line);
      });
  io::throwIfInterrupted();
}

}  // namespace
}  // namespace morv::app

int main(int argc, char** argv) {
  using namespace morv::app;
  std::setlocale(LC_CTYPE, "");
  setProgramName(programNameFrom(argc > 0 ? argv[0] : nullptr));
  morv::io::initInterruptWakeup();
  installStartupSignals();

  if (!beginRun()) return startupInterruptEnd();
  try {
    morv::app::main();
  } catch (...) {
    return handleTopLevel(std::current_exception());
  }
  return endSteps(0);
}
