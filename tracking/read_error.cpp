/*
 * Checks the error's kind first, so an untolerated failure returns false before anything is
 * rendered or written.
 */
#include "tracking/read_error.h"

#include <string>

namespace morv::tracking {

bool writeErrorLineIfTolerated(const io::IOError& error, io::OutputStream& errors) {
  using io::IOErrorType;
  if (error.kind != IOErrorType::NoSuchThing && error.kind != IOErrorType::InappropriateType) {
    return false;
  }
  errors.writeLine("Error: " + io::renderIOError(error));
  return true;
}

}  // namespace morv::tracking
