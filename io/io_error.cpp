/*
 * Builds I/O error records, renames them on their way up and renders them as the text a user
 * reads. The two renaming steps take the record by value and return the changed copy, so the
 * caller's own record stays as it was.
 */
#include "io/io_error.h"

#include <array>

namespace morv::io {

std::string_view kindText(IOErrorType kind) {
  // Indexed by the enum's value, so the order must match IOErrorType: AlreadyExists is 0 and
  // Interrupted is 18, the last entry.
  static constexpr std::array<std::string_view, 19> texts = {
      "already exists",
      "does not exist",
      "resource busy",
      "resource exhausted",
      "end of file",
      "illegal operation",
      "permission denied",
      "user error",
      "unsatisified constraints",  // sic: this is the text users see
      "system error",
      "protocol error",
      "failed",
      "invalid argument",
      "inappropriate type",
      "hardware fault",
      "unsupported operation",
      "timeout",
      "resource vanished",
      "interrupted",
  };
  return texts[static_cast<std::size_t>(kind)];
}

IOError fixedIOError(IOErrorType kind, std::string operation, std::string description) {
  IOError r;
  r.kind = kind;
  r.operation = std::move(operation);
  r.description = std::move(description);
  return r;
}

IOError augmentIOError(IOError r, std::string_view operation, const StreamRef& stream) {
  r.stream = stream;
  r.operation = std::string(operation);
  if (!r.path) r.path = stream.name;
  return r;
}

IOError relabelOpenError(IOError r, std::string_view path) {
  r.operation = std::string(operation::openBinaryFile);
  r.path = std::string(path);
  return r;
}

std::string renderIOError(const IOError& r) {
  std::string out;
  // The path wins over the stream. augmentIOError always leaves a path set, so the handle form
  // appears just for a record given a stream some other way.
  if (r.path) {
    out += *r.path;
    out += ": ";
  } else if (r.stream) {
    out += "{handle: ";
    out += r.stream->name;
    out += "}: ";
  }
  if (!r.operation.empty()) {
    out += r.operation;
    out += ": ";
  }
  out += kindText(r.kind);
  if (!r.description.empty()) {
    out += " (";
    out += r.description;
    out += ")";
  }
  return out;
}

}  // namespace morv::io
