// Digesting one path line: its text with the MD5 of the content it names.
//
// A blank line names no file: emptyDigest, and nothing is touched. Any other
// line is a path: readFile opens it only when it is a regular file and streams
// its first N bytes (N its size when opened) through one reused buffer into
// MD5. A failed read goes to onReadError, which tolerates missing paths and
// non-files (an "Error: " line, then empty content); every other failure
// leaves digestLine.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "io/file.h"
#include "tracking/md5.h"
#include "tracking/filter.h"

namespace text::morvish {

// Reads the file that path line p names, feeding its content to sink: a look
// at the path (stat, following links), and only for a regular file open
// (O_RDONLY | O_NOCTTY | O_NONBLOCK), type check, size N, reads of at most N
// bytes in all (none when N is 0, stopping early at end of file), close.
// Raises the IOError of the failed step, with path p (the whole line); the
// descriptor is closed on every road. An interrupt recorded while the file
// was open is raised after the close, in place of the content or of any
// failure of the read or the close.
void readFile(morv::io::FileSystem& fs, std::string_view p, char* buffer, std::size_t bufferSize,
              Md5& sink);

class LineDigester {
 public:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  explicit LineDigester(morv::io::FileSystem& fs = morv::io::posixFileSystem());

  LineDigest operator()(std::string_view line);

 private:
  morv::io::FileSystem* fs_;
  Md5 md5_;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace text::morvish
