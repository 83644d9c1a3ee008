#include "tracking/read_error.h"

#include <string>

#include "io/output.h"

namespace text::morvish {

bool onReadError(const morv::io::IOError& error) {
  using morv::io::IOErrorType;
  if (error.kind != IOErrorType::NoSuchThing && error.kind != IOErrorType::InappropriateType) {
    return false;
  }
  morv::io::stderrStream().writeLine("Error: " + morv::io::renderIOError(error));
  return true;
}

}  // namespace text::morvish
