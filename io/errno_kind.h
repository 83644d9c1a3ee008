// From a system error number to an I/O error record.
//
// errnoKind classifies a number by its symbolic name (never by value), so the
// table holds on any platform; a number no listed name has is OtherError.
// errnoToIOError also takes the operating system's text for the number,
// decoded leniently in the locale encoding (undecodable bytes dropped) by the
// message decoder in use: the locale's codecs install theirs for the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "io/io_error.h"

namespace morv::io {

IOErrorType errnoKind(std::int32_t errorNumber);

// Turns the bytes of the system's error texts into text; never raises.
class MessageDecoder {
 public:
  virtual ~MessageDecoder() = default;
  virtual std::string decodeMessage(std::string_view bytes) = 0;
};

// A message's bytes where no decoder can serve: its ASCII bytes, the others
// dropped.
std::string keepAscii(std::string_view bytes);

// The decoder errnoDescription uses from now on (nullptr: none, and a
// message then keeps its ASCII bytes); gives the one it replaces.
MessageDecoder* useMessageDecoder(MessageDecoder* decoder) noexcept;

// strerror's text for the number, up to its NUL, decoded leniently.
std::string errnoDescription(std::int32_t errorNumber);

IOError errnoToIOError(std::string_view operation, std::int32_t errorNumber,
                       std::optional<StreamRef> stream = std::nullopt,
                       std::optional<std::string> path = std::nullopt);

// Raises errnoToIOError(operation, errorNumber) with no stream and no path.
[[noreturn]] void raiseErrno(std::string_view operation, int errorNumber);

}  // namespace morv::io
