#include "tracking/read_error.h"

#include <string>

namespace text::morvish {

bool writeErrorLineIfTolerated(const morv::io::IOError& error, morv::io::OutputStream& errors) {
  using morv::io::IOErrorType;
  if (error.kind != IOErrorType::NoSuchThing && error.kind != IOErrorType::InappropriateType) {
    return false;
  }
  errors.writeLine("Error: " + morv::io::renderIOError(error));
  return true;
}

}  // namespace text::morvish
