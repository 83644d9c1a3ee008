// Standard input and standard output as the real binary meets them: strict decoding in the locale's
// character set (UTF-8, ASCII through the converter, Latin-1, converters that hold the last
// character back), sequences split between reads, non-blocking and closed descriptors, the bytes
// and the write calls of each output line, slow and full readers, and writes that fail.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_util_extra.h"
#include "harness.h"
#include "io/output.h"

namespace e2e {
namespace {

using namespace std::string_literals;
using extra::pollUntil;
using extra::procState;

// The bytes standard output takes before it hands them to the descriptor.
constexpr long kBuf = morv::io::OutputStream::kBufferSize;

// The report line starts with the part of argv[0] after its last slash; the harness passes the
// binary's full path.
std::string prog() { return binaryName() + ": "; }
std::string undecodable() { return prog() + "<stdin>: hGetContents: invalid argument (invalid byte sequence)\n"; }

void files(const TempDir& d) {
  d.write("a", "content of a");
  d.write("b", "content of b");
  d.write("ab", "content of ab");
  d.write("\xE2\x82\xAC", "euro");
  d.write("\xEF\xBB\xBF" "a", "starts with a byte-order mark");
}

std::string spaces(size_t n) { return std::string(n, ' '); }

// One line of strace's output for a write to descriptor 1, such as
//   1234 write(1, "   "..., 100)   = 100
// gives the byte count asked for and the result.
bool parseStdoutWrite(const std::string& l, long& count, long& result) {
  if (l.find("write(1, ") == std::string::npos) return false;
  const auto eq = l.rfind("= ");
  const auto close = eq == std::string::npos ? eq : l.rfind(')', eq);
  const auto comma = close == std::string::npos ? close : l.rfind(", ", close);
  if (comma == std::string::npos) return false;
  count = std::strtol(l.c_str() + comma + 2, nullptr, 10);
  result = std::strtol(l.c_str() + eq + 2, nullptr, 10);
  return true;
}

// The status flags of a descriptor of another process, from /proc/<pid>/fdinfo.
long fdFlags(pid_t pid, int fd) {
  const std::string info = extra::readFile("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  const auto at = info.find("flags:");
  return at == std::string::npos ? -1 : std::strtol(info.c_str() + at + 6, nullptr, 8);
}

// Builds the locale `name` below `locales` with localedef, from the charmap file `charmap` and the
// locale source `source`. Empty when it is there; otherwise why not, for the skip.
std::string buildLocale(const TempDir& locales, const std::string& name, const std::string& charmap,
                        const std::string& source) {
  const std::string localedef = extra::findProgram("localedef");
  if (localedef.empty()) return "localedef is not installed; cannot build the locale " + name;
  const std::string target = locales / name;
  const std::string cmd = localedef + " -f '" + charmap + "' -i " + source + " '" + target + "' >/dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  struct stat st {};
  if (::stat((target + "/LC_CTYPE").c_str(), &st) != 0) {
    return "localedef could not build " + name + " from " + charmap + " (status " + std::to_string(rc) + ")";
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// Standard input

// Every line whose LF comes before the bad bytes is handled completely; the line that holds them
// never reaches the file system (no "Error: " line, no file read, no output), also when what came
// before the bad bytes names an existing file.
TEST(TextIoInput, UndecodableBytesEndTheRunAfterTheLinesBeforeThem) {
  const std::string bad = undecodable();
  const std::vector<Case> cases = {
      {"FF after a complete line", "a\n\xFF", files, "a\n", bad, 1},
      {"FF on its own line, later lines not handled", "a\n\xFF\nb\n", files, "a\n", bad, 1},
      {"the Error line of an earlier line stays", "nosuch\n\xFF\n", files, "nosuch\n", missingError("nosuch") + bad, 1},
      {"FF inside a line whose start names a file", "a\nab\xFF" "cd\nb\n", files, "a\n", bad, 1},
      {"FF inside a missing path: no Error line", "a\nnosuch\xFF\n", files, "a\n", bad, 1},
      {"FF inside the last line, no LF", "a\nab\xFF", files, "a\n", bad, 1},
      {"FF after a NUL that would end the path", "a\nab\0\xFF\n"s, files, "a\n", bad, 1},
      {"E2 82 at the very end", "a\n\xE2\x82", files, "a\n", bad, 1},
      {"E2 82 at the end of a line naming a file", "a\nab\xE2\x82", files, "a\n", bad, 1},
      {"E2 82 alone", "\xE2\x82", files, "", bad, 1},
      {"a lone continuation byte", "a\n\x80\n", files, "a\n", bad, 1},
      {"overlong C0 AF", "a\n\xC0\xAF\n", files, "a\n", bad, 1},
      {"overlong E0 80 80", "a\n\xE0\x80\x80\n", files, "a\n", bad, 1},
      {"a surrogate ED A0 80", "a\n\xED\xA0\x80\n", files, "a\n", bad, 1},
      {"above U+10FFFF: F4 90 80 80", "a\n\xF4\x90\x80\x80\n", files, "a\n", bad, 1},
      {"F5", "a\n\xF5\n", files, "a\n", bad, 1},
      {"E2 followed by a letter", "a\n\xE2" "a\n", files, "a\n", bad, 1},
      // Valid sequences, for contrast: the file of that name is found and read.
      {"the euro sign names its file", "\xE2\x82\xAC\n", files, "\xE2\x82\xAC\n", "", 0},
      {"a leading byte-order mark is part of the line", "\xEF\xBB\xBF" "a\na\n", files,
       "\xEF\xBB\xBF" "a\na\n", "", 0},
  };
  for (const auto& c : cases) expectCase(c);
}

// E0 80 can never start a valid sequence: it is reported as soon as it is read, without waiting for
// more input or for the end of input.
TEST(TextIoInput, AnInvalidPairIsReportedWhileInputIsStillOpen) {
  TempDir dir;
  RunOptions o;
  o.timeout = Millis(5000);
  Session s(dir, files, o);
  ASSERT_TRUE(s.write("a\nb\n"));
  ASSERT_TRUE(s.waitStdout("a\nb\n"));
  ASSERT_TRUE(s.write("a\n"));  // dropped: nothing to see, the program reads on
  ASSERT_TRUE(s.write("\xE0\x80"));
  ASSERT_TRUE(s.waitExit()) << "E0 80 must end the run with standard input still open";
  const Result r = s.finish();
  EXPECT_EQ(r.out, "a\nb\n");
  EXPECT_EQ(r.err, undecodable());
  EXPECT_TRUE(r.exited && r.status == 1) << r.describe();
}

// The first two bytes of the euro sign come in one read, the third in the next: they make one
// character, and the line names the file of that name.
TEST(TextIoInput, ASequenceSplitBetweenTwoReadsIsOneCharacter) {
  TempDir dir;
  extra::Pipe in;  // the test's own, to see when the program has taken the bytes
  RunOptions o;
  o.in = Input::fd(in.rd);
  o.timeout = Millis(5000);
  Session s(dir, files, o);
  in.closeRd();
  ASSERT_TRUE(extra::writeAll(in.wr, "\xE2\x82"));
  ASSERT_TRUE(pollUntil([&] { return extra::pipeBytes(in.wr) == 0 && procState(s.pid()) == 'S'; },
                        Millis(5000)))
      << "the program should take E2 82 and wait for more; state " << procState(s.pid());
  s.idle(Millis(20));
  EXPECT_EQ(s.out(), "");
  EXPECT_EQ(s.err(), "") << "an incomplete sequence is no error while more may come";
  EXPECT_FALSE(s.ended());
  ASSERT_TRUE(extra::writeAll(in.wr, "\xAC\n"));
  EXPECT_TRUE(s.waitStdout("\xE2\x82\xAC\n"));
  in.closeWr();
  ASSERT_TRUE(s.waitExit());
  const Result r = s.finish();
  EXPECT_EQ(r.out, "\xE2\x82\xAC\n");
  EXPECT_EQ(r.err, "") << "the file named with the euro sign exists and is read";
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
}

// A non-blocking standard input with nothing in it yet: the program waits (asleep, not failing and
// not spinning), handles a line when it comes, and leaves the descriptor's flags as they were.
TEST(TextIoInput, ANonBlockingStandardInputIsWaitedFor) {
  TempDir dir;
  extra::Pipe in;
  extra::setNonBlocking(in.rd);
  RunOptions o;
  o.in = Input::fd(in.rd);  // the test keeps its copy, to see the flags afterwards
  o.timeout = Millis(5000);
  Session s(dir, files, o);
  EXPECT_TRUE(pollUntil([&] { return procState(s.pid()) == 'S'; }, Millis(5000)))
      << "the program should sleep until input arrives; state " << procState(s.pid());
  s.idle(Millis(20));
  EXPECT_EQ(s.err(), "");
  EXPECT_FALSE(s.ended());
  ASSERT_TRUE(extra::writeAll(in.wr, "a\n"));
  EXPECT_TRUE(s.waitStdout("a\n"));
  EXPECT_TRUE(pollUntil([&] { return procState(s.pid()) == 'S'; }, Millis(5000)))
      << "after the line the program waits again; state " << procState(s.pid());
  ASSERT_TRUE(extra::writeAll(in.wr, "b\na\n"));
  in.closeWr();
  ASSERT_TRUE(s.waitExit());
  const Result r = s.finish();
  EXPECT_EQ(r.out, "a\nb\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
  EXPECT_TRUE(extra::isNonBlocking(in.rd)) << "reading must not change the descriptor's flags";
}

// Descriptor 0 not open: the first request for input fails; no file is opened, nothing is written.
TEST(TextIoInput, DescriptorZeroNotOpen) {
  TempDir dir;
  RunOptions o;
  o.in = Input::closed();
  const Result r = Session(dir, files, o).finish();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, prog() + "<stdin>: hGetContents: invalid argument (" + sysText(EBADF) + ")\n");
  EXPECT_TRUE(r.exited && r.status == 1) << r.describe();
}

// In the C locale the character set is ASCII, decoded through the platform's converter: ASCII
// input works as usual, and the first byte above 0x7F ends the run after the lines before it.
TEST(TextIoInput, AsciiLocaleDecodesThroughTheConverter) {
  RunOptions o;
  o.lcAll = "C";
  const std::string bad = undecodable();
  const std::vector<Case> cases = {
      {"ASCII lines", "a\nb\na\nnosuch\n\n", files, "a\nb\nnosuch\n\n", missingError("nosuch"), 0},
      {"0x80 after a line", "a\n\x80\nb\n", files, "a\n", bad, 1},
      {"0xFF inside a line, after an Error line", "nosuch\nab\xFF\n", files, "nosuch\n", missingError("nosuch") + bad, 1},
      {"UTF-8 is not ASCII", "a\n\xE2\x82\xAC\n", files, "a\n", bad, 1},
  };
  for (const auto& c : cases) expectCase(c, o);
}

// Builds the locale `source`.`charmap` with localedef into `locales` and sets `o` to run in it
// (LC_ALL and LOCPATH). False, with the reason in `why`, when it cannot be built.
bool useBuiltLocale(const TempDir& locales, const std::string& source, const std::string& charmap,
                    RunOptions& o, std::string& why) {
  const std::string name = source + "." + charmap;
  why = buildLocale(locales, name, charmap, source);
  if (!why.empty()) return false;
  o.lcAll = name;
  o.env["LOCPATH"] = locales.path();
  return true;
}

// Locales built with localedef, each with its cases; a line's characters are its bytes in the
// locale's character set, all of them, as path bytes and as output.
// - Latin-1: each byte is one character; the path bytes of a line are its bytes, and the line is
//   written back as the same bytes.
// - CP1255: converters for some character sets keep the last character of a conversion back, in
//   case the next one combines with it; each conversion is finished, so none is lost. The letter E0
//   (alef) at the very end of input still ends the last line; no file exists here.
// - BIG5-HKSCS writes U+00CA as 88 66 unless a combining mark follows, so its encoder holds the
//   character back: the path bytes of a line that ends in it must still end in 88 66.
// A locale that cannot be built here skips its own rows (the output names them), and the test is
// skipped only when none could be built.
TEST(TextIoInput, EveryCharacterOfALineCountsInLocalesBuiltHere) {
  struct Row {
    std::string name;
    std::string source, charmap;  // localedef's -i and -f
    std::vector<Case> cases;
  };
  auto latin = [](const TempDir& d) {
    d.write("\xE9", "e acute");
    d.write("\xFF", "y diaeresis");
  };
  const std::vector<Row> rows = {
      {"Latin-1 gives each byte its character", "en_US", "ISO-8859-1",
       {
           {"E9 names the file E9", "\xE9\n\xE9\n", latin, "\xE9\n", "", 0},
           {"bytes that UTF-8 would refuse", "\xFF\n\x80x\n", latin, "\xFF\n\x80x\n", missingError("\x80x"), 0},
       }},
      {"CP1255 keeps the last character of input", "yi_US", "CP1255",
       {
           {"a last line without LF ends in alef", "ok\nok\xE0", nullptr, "ok\nok\xE0\n",
            missingError("ok") + missingError("ok\xE0"), 0},
           {"a last line of alef alone", "ok\n\xE0", nullptr, "ok\n\xE0\n",
            missingError("ok") + missingError("\xE0"), 0},
       }},
      {"BIG5-HKSCS keeps the bytes of a path ending in a held-back character", "zh_HK", "BIG5-HKSCS",
       {
           {"the file 88 66 is read", "\x88\x66\n",
            [](const TempDir& d) { d.write("\x88\x66", "e circumflex"); }, "\x88\x66\n", "", 0},
           {"x 88 66 is not the file x", "x\x88\x66\n", [](const TempDir& d) { d.write("x", "x"); },
            "x\x88\x66\n", missingError("x\x88\x66"), 0},
       }},
  };
  std::string skipped;
  size_t built = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir locales;
    RunOptions o;
    std::string why;
    if (!useBuiltLocale(locales, row.source, row.charmap, o, why)) {
      skipped += "\n  " + row.name + ": " + why;
      continue;
    }
    ++built;
    for (const auto& c : row.cases) expectCase(c, o);
  }
  if (built == 0) GTEST_SKIP() << "no locale could be built:" << skipped;
  if (!skipped.empty()) std::cout << "rows skipped:" << skipped << "\n";
}

// A locale whose character set the converter does not know: setting standard input up fails
// before anything is read, and the report, which needs the same converter, still comes out whole.
TEST(TextIoInput, ALocaleCharsetWithoutAConverterIsReported) {
  TempDir locales;
  // ISO-8859-1 under a charset name no converter knows.
  const std::string charmap = locales / "nope.cm";
  const std::string renamed = "zcat /usr/share/i18n/charmaps/ISO-8859-1.gz 2>/dev/null | sed "
                              "'s/^<code_set_name>.*/<code_set_name> MORVNOCONVERTER/' > '" + charmap + "'";
  if (std::system(renamed.c_str()) != 0) GTEST_SKIP() << "no ISO-8859-1 charmap to rename";
  const std::string problem = buildLocale(locales, "yy_YY", charmap, "POSIX");
  if (!problem.empty()) GTEST_SKIP() << problem;
  RunOptions o;
  o.lcAll = "yy_YY";
  o.env["LOCPATH"] = locales.path();
  const std::string report = "morvmd5: mkTextEncoding: invalid argument (" + sysText(EINVAL) + ")\n";
  for (const char* in : {"a\n", ""}) {
    SCOPED_TRACE(*in ? "a line" : "empty input");
    const Result r = run(in, o);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, report);
    EXPECT_TRUE(r.exited && r.status == 1) << r.describe();
  }
}

// ---------------------------------------------------------------------------------------------
// Standard output

// The system's error text ends in "y", which the CP1258 converter keeps back in case a tone mark
// follows: the Error line still ends "(No such file or directory)".
TEST(TextIoOutput, TheSystemsErrorTextKeepsItsLastLetterInCp1258) {
  TempDir locales;
  RunOptions o;
  std::string why;
  if (!useBuiltLocale(locales, "vi_VN", "CP1258", o, why)) GTEST_SKIP() << why;
  const Result r = run("nosuch\n", o);
  EXPECT_EQ(r.out, "nosuch\n");
  EXPECT_EQ(r.err, missingError("nosuch"));
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
}

TEST(TextIoOutput, EachLineIsWrittenAsReadWithOneLineFeed) {
  auto crFile = [](const TempDir& d) {
    files(d);
    d.write("a\r", "carriage return");
  };
  const std::vector<Case> cases = {
      {"an empty line is a lone LF", "\n", nullptr, "\n", "", 0},
      {"blank lines of different lengths", "\n \n  \n \n", nullptr, "\n \n  \n", "", 0},
      {"a CR before the LF stays", "a\r\n", crFile, "a\r\n", "", 0},
      {"a lone CR is a path", "\r\n", crFile, "\r\n", missingError("\r"), 0},
      {"no LF at the end: one is added", "a\r", crFile, "a\r\n", "", 0},
  };
  for (const auto& c : cases) expectCase(c);
}

// The write calls on descriptor 1, seen with strace: a line that fits the output buffer with its LF
// is one call; a longer one is cut where the buffer is full or cannot take the next character.
TEST(TextIoOutput, WriteCallsOfOneLine) {
  if (!extra::straceProblem().empty()) GTEST_SKIP() << extra::straceProblem();
  std::string euros;
  for (int i = 0; i < 3000; ++i) euros += "\xE2\x82\xAC";
  struct Row {
    const char* name;
    std::string line;  // without its LF
    std::vector<long> writes;
  };
  const std::vector<Row> rows = {
      {"an empty line", "", {1}},
      {"one buffer with the LF", spaces(kBuf - 1), {kBuf}},
      {"one buffer without the LF", spaces(kBuf), {kBuf, 1}},
      {"two buffers with the LF", spaces(2 * kBuf - 1), {kBuf, kBuf}},
      {"two buffers without the LF", spaces(2 * kBuf), {kBuf, kBuf, 1}},
      // The path ends at the NUL (the file a); the rest of the line is written. After "a\0b" the
      // buffer takes as many three-byte characters as fit, and the bytes left are too few for the
      // next one. The line is 3 + 9000 bytes and its LF.
      {"three-byte characters", "a\0b"s + euros, {3 + (kBuf - 3) / 3 * 3, 9004 - (3 + (kBuf - 3) / 3 * 3)}},
  };
  for (const auto& row : rows) {
    TempDir dir;
    files(dir);
    dir.write("in", row.line + "\n");
    const std::string trace = dir / "trace", outPath = dir / "out", errPath = dir / "err";
    RunOptions o = extra::underStrace(trace, {"-e", "trace=write", "-e", "signal=none"});
    o.in = Input::file(dir / "in");
    o.out = Output::file(outPath);
    o.err = Output::file(errPath);
    o.cwd = dir.path();
    o.timeout = Millis(20000);
    const Result r = run(o);
    EXPECT_TRUE(r.exited && r.status == 0) << row.name << ": " << r.describe();
    const std::string traced = extra::readFile(trace);
    if (traced.find("+++ exited") == std::string::npos) {
      GTEST_SKIP() << "strace cannot trace here: " << extra::readFile(errPath);
    }
    std::vector<long> calls;
    std::istringstream lines(traced);
    for (std::string l; std::getline(lines, l);) {
      long count = 0, result = 0;
      if (!parseStdoutWrite(l, count, result)) continue;
      calls.push_back(count);
      EXPECT_EQ(result, count) << row.name << ": a regular file takes each write whole: " << l;
    }
    EXPECT_EQ(calls, row.writes) << row.name << "\ntrace:\n" << traced;
    EXPECT_EQ(extra::readFile(outPath), row.line + "\n") << row.name;
    EXPECT_EQ(extra::readFile(errPath), "") << row.name;
  }
}

// A reader that takes the output a little at a time, with the pipe's writing end blocking or
// non-blocking: the program waits whenever the pipe is full; no byte is lost or written twice, and
// the descriptor keeps its flags. Blank lines of many lengths all pass, so the output is the input.
TEST(TextIoOutput, ASlowReaderLosesAndRepeatsNothing) {
  std::string input;
  for (size_t n = 0; n <= 1100; ++n) {
    input += spaces(n) + "\n";
    if (n % 100 == 0) input += spaces(kBuf - 1 + n / 100) + "\n";  // lines of one buffer and more
  }
  input += spaces(30000) + "\n";
  for (const bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking pipe" : "blocking pipe");
    TempDir dir;
    dir.write("in", input);
    extra::Pipe out;  // read here, slowly, without blocking the test
    extra::setNonBlocking(out.rd);
    if (nonBlocking) extra::setNonBlocking(out.wr);
    RunOptions o;
    o.in = Input::file(dir / "in");
    o.out = Output::fd(out.wr);
    o.cwd = dir.path();
    o.timeout = Millis(5000);
    Session s(o);
    out.closeWr();
    ASSERT_TRUE(pollUntil([&] { return procState(s.pid()) == 'S' && extra::pipeBytes(out.rd) > 0; },
                          Millis(5000)))
        << "the program should fill the pipe and wait; state " << procState(s.pid());
    const long flags = fdFlags(s.pid(), 1);
    ASSERT_GE(flags, 0);
    EXPECT_EQ((flags & O_NONBLOCK) != 0, nonBlocking) << "the program must not change the flags of descriptor 1";
    // Read 4096 bytes at a time, with a pause after each read.
    std::string got;
    const bool done = pollUntil([&] {
      char buf[4096];
      ssize_t n = ::read(out.rd, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      return n == 0;
    }, Millis(30000));
    EXPECT_TRUE(done) << "standard output did not end; " << got.size() << " of " << input.size() << " bytes";
    ASSERT_TRUE(s.waitExit());
    const Result r = s.finish();
    EXPECT_EQ(got.size(), input.size());
    EXPECT_TRUE(got == input) << "the output differs from the input at byte "
                              << std::mismatch(got.begin(), got.end(), input.begin(), input.end()).first - got.begin();
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
  }
}

// A write that fails ends the run with a report naming <stdout> and commitBuffer; an input that
// passes nothing never writes and ends normally.
TEST(TextIoOutput, WritesThatFail) {
  const std::string full = prog() + "<stdout>: commitBuffer: resource exhausted (" + sysText(ENOSPC) + ")\n";
  const std::string badFd = prog() + "<stdout>: commitBuffer: invalid argument (" + sysText(EBADF) + ")\n";
  struct Row {
    Case c;
    Output out;
  };
  const std::vector<Row> rows = {
      {{"/dev/full, a blank line", " \n\n", files, "", full, 1}, Output::devFull()},
      {{"/dev/full, a file", "a\nb\n", files, "", full, 1}, Output::devFull()},
      {{"/dev/full, the Error line comes first", "nosuch\na\n", files, "", missingError("nosuch") + full, 1},
       Output::devFull()},
      {{"/dev/full, empty input", "", files, "", "", 0}, Output::devFull()},
      {{"descriptor 1 closed, one line", "\n", files, "", badFd, 1}, Output::closed()},
      {{"descriptor 1 closed, a file and more lines", "a\nb\nnosuch\n", files, "", badFd, 1}, Output::closed()},
      {{"descriptor 1 closed, empty input", "", files, "", "", 0}, Output::closed()},
  };
  for (const auto& row : rows) {
    RunOptions o;
    o.out = row.out;
    expectCase(row.c, o);
  }
}

}  // namespace
}  // namespace e2e
