// Which failed reads a line survives.
//
// writeErrorLineIfTolerated tolerates exactly NoSuchThing and
// InappropriateType: it writes "Error: " and the rendered error as one line to
// `errors` (standard error) and returns true (the line then counts as empty
// content). For every other kind it writes nothing and returns false: the
// caller raises the failure unchanged. A failed write of the message raises
// its own error.
#pragma once

#include "io/io_error.h"
#include "io/output.h"

namespace morv::tracking {

[[nodiscard]] bool writeErrorLineIfTolerated(const io::IOError& error,
                                             io::OutputStream& errors);

}  // namespace morv::tracking
