// The I/O error record: its kinds and their texts, the rendering, and the two
// naming steps that rewrite a record on its way up.
#include "io/io_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/support/fd.h"

namespace morv::io {
namespace {

using K = IOErrorType;

// Builds a record with every field chosen by the test. The parameters follow the order of the
// rendered text, and the error number, which is never rendered, comes last and may be left out.
// Passing "" as the path gives a present but empty path; only std::nullopt gives none.
IOError record(std::optional<std::string> path, std::optional<StreamRef> stream,
               std::string operation, K kind, std::string description,
               std::optional<std::int32_t> errorNumber = std::nullopt) {
  IOError r;
  r.path = std::move(path);
  r.stream = std::move(stream);
  r.operation = std::move(operation);
  r.kind = kind;
  r.description = std::move(description);
  r.errorNumber = errorNumber;
  return r;
}

// ----------------------------------------------------------------- kinds ----

struct KindRow {
  K kind;
  // The underlying value the enumerator must have.
  int number;
  // The exact wording that renderIOError must produce for the kind.
  const char* text;
};

// One row per kind, in the order of their numbers. The language offers no way to list the
// enumerators of an enum, so a new kind needs a row here by hand, and the count in the next test
// has to follow.
const KindRow kKinds[] = {
    {K::AlreadyExists, 0, "already exists"},
    {K::NoSuchThing, 1, "does not exist"},
    {K::ResourceBusy, 2, "resource busy"},
    {K::ResourceExhausted, 3, "resource exhausted"},
    {K::EOF_, 4, "end of file"},
    {K::IllegalOperation, 5, "illegal operation"},
    {K::PermissionDenied, 6, "permission denied"},
    {K::UserError, 7, "user error"},
    {K::UnsatisfiedConstraints, 8, "unsatisified constraints"},  // spelled so
    {K::SystemError, 9, "system error"},
    {K::ProtocolError, 10, "protocol error"},
    {K::OtherError, 11, "failed"},
    {K::InvalidArgument, 12, "invalid argument"},
    {K::InappropriateType, 13, "inappropriate type"},
    {K::HardwareFault, 14, "hardware fault"},
    {K::UnsupportedOperation, 15, "unsupported operation"},
    {K::TimeExpired, 16, "timeout"},
    {K::ResourceVanished, 17, "resource vanished"},
    {K::Interrupted, 18, "interrupted"},
};

TEST(IOErrorKinds, NineteenKindsNumberedInOrder) {
  ASSERT_EQ(std::size(kKinds), 19u);
  for (const KindRow& row : kKinds) {
    // A kind inserted in the middle of the enum would shift those after it: one placed before
    // ResourceExhausted would make that 4 instead of 3, and its row would fail.
    EXPECT_EQ(static_cast<int>(row.kind), row.number) << row.text;
  }
}

TEST(RenderIOError, EachKindRendersItsOwnText) {
  for (const KindRow& row : kKinds) {
    SCOPED_TRACE(row.text);
    // The kind alone, and the kind between the other parts.
    EXPECT_EQ(renderIOError(record(std::nullopt, std::nullopt, "", row.kind, "")), row.text);
    // For ResourceBusy the whole text is "p: op: resource busy (why)".
    EXPECT_EQ(renderIOError(record("p", std::nullopt, "op", row.kind, "why")),
              std::string("p: op: ") + row.text + " (why)");
  }
}

// ------------------------------------------------------------- rendering ----

struct RenderRow {
  const char* name;
  IOError error;
  std::string expected;
};

// The text is built as place, operation, kind, then the description in parentheses, with ": "
// after the place and after the operation. The place is the path if there is one, else the stream
// as "{handle: name}". Absence is judged in two ways: a path counts as soon as the optional holds
// a value, even "", while an operation or a description is dropped when it is an empty string. So
// path "" with operation "openBinaryFile" starts with ": openBinaryFile: ", but an empty operation
// leaves no separator behind.
TEST(RenderIOError, PartsAppearOnlyWhenPresent) {
  const std::vector<RenderRow> rows = {
      {"path, operation, kind and description",
       record("some/dir", std::nullopt, "openBinaryFile", K::InappropriateType, "is a directory"),
       "some/dir: openBinaryFile: inappropriate type (is a directory)"},
      {"empty description: no space and no parentheses",
       record("p", std::nullopt, "hGetBuf", K::HardwareFault, ""), "p: hGetBuf: hardware fault"},
      {"empty operation drops it and its separator",
       record("p", std::nullopt, "", K::EOF_, ""), "p: end of file"},
      {"empty operation with a description",
       record("p", std::nullopt, "", K::NoSuchThing, "gone"), "p: does not exist (gone)"},
      {"neither path nor stream, nothing but the kind",
       record(std::nullopt, std::nullopt, "", K::OtherError, ""), "failed"},
      {"no place, an operation and a description",
       record(std::nullopt, std::nullopt, "mkTextEncoding", K::InvalidArgument, "Invalid argument"),
       "mkTextEncoding: invalid argument (Invalid argument)"},
      {"a present but empty path still gives the place",
       record("", std::nullopt, "openBinaryFile", K::NoSuchThing, "x"),
       ": openBinaryFile: does not exist (x)"},
      {"a stream without a path",
       record(std::nullopt, StreamRef::stdoutStream(), "commitBuffer", K::ResourceVanished,
              "Broken pipe"),
       "{handle: <stdout>}: commitBuffer: resource vanished (Broken pipe)"},
      {"a file stream without a path",
       record(std::nullopt, StreamRef::file("f.txt"), "", K::EOF_, ""),
       "{handle: f.txt}: end of file"},
      {"a path wins over the stream",
       record("<stdin>", StreamRef::stdinStream(), "hGetContents", K::InvalidArgument,
              "invalid byte sequence"),
       "<stdin>: hGetContents: invalid argument (invalid byte sequence)"},
      {"the error number is never shown",
       record("p", std::nullopt, "hClose", K::HardwareFault, "Input/output error", 5),
       "p: hClose: hardware fault (Input/output error)"},
      {"the error number is not shown in place of an empty description",
       record("p", std::nullopt, "op", K::OtherError, "", 0), "p: op: failed"},
      {"a path with \": \", spaces and non-ASCII characters is copied unchanged",
       record("a: b  c/\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 ", std::nullopt, "openBinaryFile",
              K::PermissionDenied, "Permission denied"),
       "a: b  c/\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 : openBinaryFile: permission denied "
       "(Permission denied)"},
      {"tabs and a carriage return are not trimmed",
       record("\tp\r", std::nullopt, "op", K::NoSuchThing, " d "),
       "\tp\r: op: does not exist ( d )"},
      {"a description with \": \" and non-ASCII characters is copied unchanged",
       record("p", std::nullopt, "op", K::OtherError, "x: y (\xC3\xBC)"),
       "p: op: failed (x: y (\xC3\xBC))"},
      {"a NUL in the path is copied like any other character",
       record(test::bytes("a\0b"), std::nullopt, "openBinaryFile", K::NoSuchThing, "d"),
       test::bytes("a\0b: openBinaryFile: does not exist (d)")},
  };
  for (const RenderRow& row : rows) {
    // The row's name goes into the message because several expected texts differ only in small
    // details.
    EXPECT_EQ(renderIOError(row.error), row.expected) << row.name;
  }
}

// fixedIOError is for failures that no system error number stands behind, so the caller states
// kind and description directly. The number must be absent and not 0, since 0 is a value that
// errnoToIOError stores.
TEST(FixedIOError, HasNoNumberStreamOrPath) {
  const IOError r = fixedIOError(K::InappropriateType, "op", "is a directory");
  EXPECT_EQ(r.kind, K::InappropriateType);
  EXPECT_EQ(r.operation, "op");
  EXPECT_EQ(r.description, "is a directory");
  EXPECT_FALSE(r.errorNumber.has_value());
  EXPECT_FALSE(r.stream.has_value());
  EXPECT_FALSE(r.path.has_value());
}

// --------------------------------------------------------- naming steps ----

void expectSameCore(const IOError& got, const IOError& from) {
  // The kind, the description and the number say what went wrong, and neither naming step may
  // change them. Operation, path and stream are left to the calling tests, because augmentIOError
  // and relabelOpenError treat them differently.
  EXPECT_EQ(got.kind, from.kind);
  EXPECT_EQ(got.description, from.description);
  EXPECT_EQ(got.errorNumber, from.errorNumber);
}

// The record starts without a place, as one raised close to a system call does. The step sets the
// operation and the stream, and fills the missing path with the stream's name.
TEST(AugmentIOError, WithoutPathTakesTheStreamsNameAsPath) {
  const IOError before = record(std::nullopt, std::nullopt, "read", K::HardwareFault, "d", 5);
  const IOError after = augmentIOError(before, "hGetContents", StreamRef::stdinStream());
  // ASSERT, since the next lines dereference the optional.
  ASSERT_TRUE(after.stream.has_value());
  EXPECT_EQ(after.stream->which, StreamRef::Which::Stdin);
  EXPECT_EQ(after.stream->name, "<stdin>");
  EXPECT_EQ(after.operation, "hGetContents");
  // Because a path wins over a stream in the rendering, the text starts with "<stdin>: " and not
  // with "{handle: <stdin>}: ".
  EXPECT_EQ(after.path, std::optional<std::string>("<stdin>"));
  expectSameCore(after, before);
  EXPECT_EQ(renderIOError(after), "<stdin>: hGetContents: hardware fault (d)");
}

// When a record already has a path, that path stays, while the operation and the stream given last
// replace the earlier ones. Here "read" on stderr becomes "hGetBuf" on the file "other", still at
// "the/path".
TEST(AugmentIOError, KeepsAnExistingPathAndReplacesOperationAndStream) {
  const IOError before =
      record("the/path", StreamRef::stderrStream(), "read", K::PermissionDenied, "d", 13);
  const IOError after = augmentIOError(before, "hGetBuf", StreamRef::file("other"));
  ASSERT_TRUE(after.stream.has_value());
  EXPECT_EQ(after.stream->which, StreamRef::Which::File);
  EXPECT_EQ(after.stream->name, "other");
  EXPECT_EQ(after.operation, "hGetBuf");
  EXPECT_EQ(after.path, std::optional<std::string>("the/path"));
  expectSameCore(after, before);
}

// The step asks whether a path is present, not whether it has characters. If it tested for
// emptiness, the path would become "<stdout>" and the text would begin with that name instead of a
// bare ": ".
TEST(AugmentIOError, KeepsAPresentButEmptyPath) {
  const IOError after = augmentIOError(record("", std::nullopt, "x", K::EOF_, ""), "commitBuffer",
                                       StreamRef::stdoutStream());
  EXPECT_EQ(after.path, std::optional<std::string>(""));
  EXPECT_EQ(renderIOError(after), ": commitBuffer: end of file");
}

// Both records get "<stdout>" as their path and render to the same text, so neither the text nor
// the name tells the real standard output from a file called that. Code that must know has to look
// at `which`.
TEST(AugmentIOError, StdoutStreamIsTellableFromAFileNamedLikeIt) {
  const IOError real = augmentIOError(IOError{}, "commitBuffer", StreamRef::stdoutStream());
  const IOError file = augmentIOError(IOError{}, "commitBuffer", StreamRef::file("<stdout>"));
  EXPECT_EQ(renderIOError(real), renderIOError(file));
  EXPECT_EQ(real.stream->which, StreamRef::Which::Stdout);
  EXPECT_EQ(file.stream->which, StreamRef::Which::File);
}

// Unlike augmentIOError, this step replaces a path that is already there, and it leaves the stream
// as it was. The three records start with neither path nor stream, with an old path, and with only
// a stream.
TEST(RelabelOpenError, SetsOpenBinaryFileAndReplacesThePath) {
  const std::vector<IOError> befores = {
      record(std::nullopt, std::nullopt, "open", K::NoSuchThing, "No such file or directory", 2),
      record("old/path", std::nullopt, "fstat", K::HardwareFault, "d", 5),
      record(std::nullopt, StreamRef::file("s"), "", K::InappropriateType, "is a directory"),
  };
  for (const IOError& before : befores) {
    // Labels a failure with the text of the record before the step, which differs for each of the
    // three.
    SCOPED_TRACE(renderIOError(before));
    const IOError after = relabelOpenError(before, "new path");
    EXPECT_EQ(after.operation, "openBinaryFile");
    EXPECT_EQ(after.path, std::optional<std::string>("new path"));
    EXPECT_EQ(after.stream.has_value(), before.stream.has_value());
    // The EXPECT above does not stop the test on a mismatch, so both optionals are tested before
    // they are dereferenced.
    if (after.stream && before.stream) {
      EXPECT_EQ(after.stream->name, before.stream->name);
    }
    expectSameCore(after, before);
  }
}

TEST(RelabelOpenError, RendersAsPathOpenBinaryFileKindAndDescription) {
  // The first label, "typecheck", is gone from the result, and the path is taken as given, with
  // its final slash.
  const IOError after = relabelOpenError(
      fixedIOError(K::InappropriateType, "typecheck", "is a directory"), "dir/");
  EXPECT_EQ(renderIOError(after), "dir/: openBinaryFile: inappropriate type (is a directory)");
}

}  // namespace
}  // namespace morv::io
