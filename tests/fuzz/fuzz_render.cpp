// I/O error records built from the input: renderIOError against an assembly
// of the parts made here, and the two naming steps (augmentIOError,
// relabelOpenError) field by field.
//
// The rendering is, with nothing between the parts: the place (the path and
// ": " when a path is present, even an empty one; else "{handle: ", the
// stream's name, "}: " when a stream is present; else nothing), the operation
// and ": " when the operation is not empty, the kind's text, and " (", the
// description, ")" when the description is not empty. The error number never
// shows. Texts are arbitrary bytes here: they are copied, never inspected.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "io/io_error.h"

namespace {

using morv::io::IOError;
using morv::io::IOErrorType;
using morv::io::StreamRef;

// The kinds' texts, by number, as users see them.
constexpr std::array<std::string_view, 19> kKindTexts = {
    "already exists",     "does not exist",        "resource busy",
    "resource exhausted", "end of file",           "illegal operation",
    "permission denied",  "user error",            "unsatisified constraints",
    "system error",       "protocol error",        "failed",
    "invalid argument",   "inappropriate type",    "hardware fault",
    "unsupported operation", "timeout",            "resource vanished",
    "interrupted",
};

std::string expectedRendering(const IOError& r, std::size_t kind) {
  std::string place;
  if (r.path) {
    place = *r.path + ": ";
  } else if (r.stream) {
    place = "{handle: " + r.stream->name + "}: ";
  }
  const std::string operation = r.operation.empty() ? "" : r.operation + ": ";
  const std::string description = r.description.empty() ? "" : " (" + r.description + ")";
  return place + operation + std::string(kKindTexts[kind]) + description;
}

StreamRef streamFrom(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return StreamRef::stdinStream();
    case 1: return StreamRef::stdoutStream();
    case 2: return StreamRef::stderrStream();
    default: return StreamRef::file(in.ConsumeRandomLengthString(64));
  }
}

std::string describe(const IOError& r) {
  std::string out = "kind " + std::to_string(static_cast<int>(r.kind)) + ", operation [" +
                    fuzz::hex(r.operation) + "], description [" + fuzz::hex(r.description) + "]";
  out += r.path ? ", path [" + fuzz::hex(*r.path) + "]" : ", no path";
  out += r.stream ? ", stream " + std::to_string(static_cast<int>(r.stream->which)) + " [" +
                        fuzz::hex(r.stream->name) + "]"
                  : ", no stream";
  out += r.errorNumber ? ", errno " + std::to_string(*r.errorNumber) : ", no errno";
  return out;
}

void checkRendering(const IOError& r) {
  const auto kind = static_cast<std::size_t>(r.kind);
  FUZZ_CHECK(morv::io::kindText(r.kind) == kKindTexts[kind], describe(r));
  const std::string got = morv::io::renderIOError(r);
  const std::string want = expectedRendering(r, kind);
  FUZZ_CHECK(got == want, describe(r) + "\nwant: " + fuzz::hex(want) + "\ngot:  " + fuzz::hex(got));
  IOError other = r;
  other.errorNumber = r.errorNumber ? std::nullopt : std::optional<std::int32_t>(5);
  FUZZ_CHECK(morv::io::renderIOError(other) == got, describe(r) + "\nthe error number shows");
}

bool sameStream(const std::optional<StreamRef>& a, const std::optional<StreamRef>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->which == b->which && a->name == b->name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  IOError r;
  r.kind = static_cast<IOErrorType>(in.ConsumeIntegralInRange<int>(0, 18));
  if (in.ConsumeBool()) r.path = in.ConsumeRandomLengthString(64);
  if (in.ConsumeBool()) r.stream = streamFrom(in);
  if (in.ConsumeBool()) r.errorNumber = in.ConsumeIntegral<std::int32_t>();
  r.operation = in.ConsumeRandomLengthString(32);
  r.description = in.ConsumeRandomLengthString(64);
  checkRendering(r);

  // A fixed record: only kind, operation and description.
  const IOError fixed = morv::io::fixedIOError(r.kind, r.operation, r.description);
  FUZZ_CHECK(!fixed.path && !fixed.stream && !fixed.errorNumber && fixed.kind == r.kind &&
                 fixed.operation == r.operation && fixed.description == r.description,
             describe(fixed));
  checkRendering(fixed);

  // The naming steps, applied in an order taken from the input.
  IOError cur = r;
  while (in.remaining_bytes() > 0) {
    const IOError before = cur;
    if (in.ConsumeBool()) {
      const std::string operation = in.ConsumeRandomLengthString(16);
      const StreamRef stream = streamFrom(in);
      cur = morv::io::augmentIOError(cur, operation, stream);
      FUZZ_CHECK(cur.operation == operation && sameStream(cur.stream, stream) &&
                     cur.path == (before.path ? before.path : std::optional<std::string>(stream.name)),
                 describe(before) + "\naugmented: " + describe(cur));
    } else {
      const std::string path = in.ConsumeRandomLengthString(32);
      cur = morv::io::relabelOpenError(cur, path);
      FUZZ_CHECK(cur.operation == "openBinaryFile" && cur.path == path &&
                     sameStream(cur.stream, before.stream),
                 describe(before) + "\nrelabelled: " + describe(cur));
    }
    FUZZ_CHECK(cur.kind == before.kind && cur.description == before.description &&
                   cur.errorNumber == before.errorNumber,
               describe(before) + "\nbecame: " + describe(cur));
    checkRendering(cur);
  }
  return 0;
}
