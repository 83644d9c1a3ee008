// morvmd5: writes the path lines of standard input whose file content is new
// or has changed since the same line last appeared in the run.
//
// Start-up sets the character-type locale, the program's name, the signal
// dispositions and opens the locale's converters; the run then reads path
// lines, digests each file, and writes every line that passes, one line at a
// time, before it reads the next. Each step of that road is one object made
// in run(): the reader of standard input (its buffer is
// io::InputText::kBufferSize), the digester (tracking::FileReader::kBufferSize
// for file content), the filter's table, and the two output streams
// (io::OutputStream::kBufferSize each).
#include <clocale>
#include <functional>
#include <optional>

#include "app/top_level.h"
#include "io/encoding.h"
#include "io/file.h"
#include "io/input.h"
#include "io/interrupt.h"
#include "io/output.h"
#include "tracking/digest_line.h"
#include "tracking/filter.h"

namespace morv::app {
namespace {

// The run: the three streams set up (standard input, output, error, in this
// order), then every line filtered, each passed line written before the next
// one is read. Every failure that leaves it goes to the top-level handler,
// while the streams still hold what is pending.
int run(io::LocaleCodecs& codecs) {
  std::optional<io::OutputStream> out, err;
  try {
    io::InputText input(0, codecs.stdinDecoder());
    out.emplace(1, io::StreamRef::stdoutStream(), codecs.stdoutEncoder());
    err.emplace(2, io::StreamRef::stderrStream(), codecs.stderrEncoder());
    io::LineReader lines(input);
    tracking::LineDigester digester(io::posixFileSystem(), codecs, *err);
    tracking::DigestTable table;

    tracking::filterLines(
        table, [&] { return lines.next(); }, std::ref(digester),
        [&](std::string_view line) {
          io::throwIfInterrupted();  // an interrupt noticed since the line was read
          out->writeLine(line);
        });
    io::throwIfInterrupted();
  } catch (...) {
    return handleTopLevel(std::current_exception(), {out ? &*out : nullptr, err ? &*err : nullptr},
                          codecs);
  }
  return endRun(0, {&*out, &*err});
}

}  // namespace
}  // namespace morv::app

int main(int argc, char** argv) {
  using namespace morv::app;
  std::setlocale(LC_CTYPE, "");
  setProgramName(programNameFrom(argc > 0 ? argv[0] : nullptr));
  morv::io::initInterruptWakeup();
  installStartupSignals();
  morv::io::LocaleCodecs codecs(morv::io::localeCharsetName());

  if (!beginRun()) return startupInterruptEnd(codecs);
  return run(codecs);
}
