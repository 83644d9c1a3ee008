// From a system error number to an I/O error record.
//
// errnoKind classifies a number by its symbolic name (never by value), so the
// table holds on any platform; a number no listed name has is OtherError.
// errnoToIOError also takes the operating system's text for the number,
// decoded leniently in the locale encoding (undecodable bytes dropped).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "io/io_error.h"

namespace morv::io {

IOErrorType errnoKind(std::int32_t errorNumber);

// strerror's text for the number, up to its NUL, decoded leniently.
std::string errnoDescription(std::int32_t errorNumber);

IOError errnoToIOError(std::string_view operation, std::int32_t errorNumber,
                       std::optional<StreamRef> stream = std::nullopt,
                       std::optional<std::string> path = std::nullopt);

// Raises errnoToIOError(operation, errorNumber) with no stream and no path.
[[noreturn]] void raiseErrno(std::string_view operation, int errorNumber);

}  // namespace morv::io
