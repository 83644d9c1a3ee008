// The codecs of a UTF-8 locale and a standard error stream on descriptor 2
// that writes through them: what the code that digests lines needs around it.
#pragma once

#include "io/encoding.h"
#include "io/output.h"

namespace morv::test {

struct Utf8Streams {
  io::LocaleCodecs codecs{"UTF-8"};
  io::OutputStream err{2, io::StreamRef::stderrStream(), codecs.stderrEncoder()};
};

}  // namespace morv::test
