// The I/O error record: what every failed file or stream operation raises.
//
// A record is a value; it is never changed once made. Only two naming steps
// make a new record from an old one on its way up: augmentIOError (operations
// on an open stream) and relabelOpenError (opening a file), caught and raised
// again by the operation that names itself. Records travel as IOException and
// end in exactly two places: the file-read error handler and the top level
// (besides, the locale's codecs keep the failure to open a converter, to
// raise it when that converter is asked for, and their lenient conversions
// give way to a fallback where a converter call fails). All text fields hold
// UTF-8 text, copied as it came.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace morv::io {

// The nineteen kinds, numbered from 0 in this order.
enum class IOErrorType : std::uint8_t {
  AlreadyExists,
  NoSuchThing,
  ResourceBusy,
  ResourceExhausted,
  EOF_,  // "end of file"; EOF is a macro of <cstdio>
  IllegalOperation,
  PermissionDenied,
  UserError,
  UnsatisfiedConstraints,
  SystemError,
  ProtocolError,
  OtherError,
  InvalidArgument,
  InappropriateType,
  HardwareFault,
  UnsupportedOperation,
  TimeExpired,
  ResourceVanished,
  Interrupted,
};

// The kind's text as the rendering shows it.
std::string_view kindText(IOErrorType kind);

// The names of failed operations as messages show them. Every record gets one
// of these before it is shown (the short names the system-call wrappers give
// never reach the user).
namespace operation {
inline constexpr std::string_view openBinaryFile = "openBinaryFile";  // opening a named file
inline constexpr std::string_view hFileSize = "hFileSize";            // its type and size
inline constexpr std::string_view hGetBuf = "hGetBuf";                // reading its content
inline constexpr std::string_view hClose = "hClose";                  // closing it
inline constexpr std::string_view hGetContents = "hGetContents";      // reading standard input
inline constexpr std::string_view commitBuffer = "commitBuffer";      // writing an output line
inline constexpr std::string_view mkTextEncoding = "mkTextEncoding";  // opening the converter
}  // namespace operation

// Identifies a stream itself, not just its name: a file whose path is
// "<stdout>" is not standard output.
struct StreamRef {
  enum class Which : std::uint8_t { Stdin, Stdout, Stderr, File };
  Which which;
  std::string name;  // "<stdin>", "<stdout>", "<stderr>", or the file's path

  static StreamRef stdinStream() { return {Which::Stdin, "<stdin>"}; }
  static StreamRef stdoutStream() { return {Which::Stdout, "<stdout>"}; }
  static StreamRef stderrStream() { return {Which::Stderr, "<stderr>"}; }
  static StreamRef file(std::string path) { return {Which::File, std::move(path)}; }
};

struct IOError {
  std::optional<StreamRef> stream;
  IOErrorType kind = IOErrorType::OtherError;
  std::string operation;
  std::string description;
  std::optional<std::int32_t> errorNumber;
  std::optional<std::string> path;
};

// A failure with a fixed description and no error number, stream or path.
IOError fixedIOError(IOErrorType kind, std::string operation, std::string description);

// stream := s, operation := n; the path stays, or becomes s's name.
IOError augmentIOError(IOError r, std::string_view operation, const StreamRef& stream);

// operation := "openBinaryFile", path := p (replacing any path r had).
IOError relabelOpenError(IOError r, std::string_view path);

// "place: operation: kind text (description)", each part only when present.
std::string renderIOError(const IOError& r);

// The exception that carries a record to its handler.
class IOException : public std::exception {
 public:
  explicit IOException(IOError error) : error_(std::move(error)) {}
  const IOError& error() const noexcept { return error_; }
  const char* what() const noexcept override { return "I/O error"; }

 private:
  IOError error_;
};

}  // namespace morv::io
