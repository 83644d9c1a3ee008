// Digesting one path line: its text with the MD5 of the content it names.
//
// A blank line names no file: emptyDigest, and nothing is touched. Any other
// line is a path: readFile opens it only when it is a regular file and streams
// its first N bytes (N its size when opened) through one reused buffer into
// MD5. A failed read goes to writeErrorLineIfTolerated, which tolerates
// missing paths and non-files (an "Error: " line, then empty content); every
// other failure leaves the digester.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "io/encoding.h"
#include "io/file.h"
#include "io/output.h"
#include "tracking/md5.h"
#include "tracking/filter.h"

namespace morv::tracking {

// What reading the files of a run uses, made once and reused for every file:
// the file system, the locale's codecs (for a line's path bytes), the read
// buffer and the MD5 context that the content streams into.
struct FileReader {
  static constexpr std::size_t kBufferSize = 64 * 1024;

  FileReader(io::FileSystem& fs, io::LocaleCodecs& codecs,
             std::size_t bufferSize = kBufferSize);

  io::FileSystem& fs;
  io::LocaleCodecs& codecs;
  std::string pathBytes;  // the bytes of the path being opened
  std::unique_ptr<char[]> buffer;
  std::size_t bufferSize;
  Md5 md5;
};

// The digest of the file that path line p names, its content streamed
// through reader's buffer into its MD5 context: a look at the path (stat,
// following links), and only for a regular file open (O_RDONLY | O_NOCTTY |
// O_NONBLOCK), type check, size N, reads of at most N bytes in all (none when
// N is 0, stopping early at end of file), close. Raises the IOError of the
// failed step, with path p (the whole line); the descriptor is closed on
// every road. An interrupt recorded while the file was open is raised after
// the close, in place of the content or of any failure of the read or the
// close.
Digest readFile(FileReader& reader, std::string_view p);

// A line's digest, its tolerated read failures reported on `errors`
// (standard error).
class LineDigester {
 public:
  LineDigester(io::FileSystem& fs, io::LocaleCodecs& codecs,
               io::OutputStream& errors);

  LineDigest operator()(std::string_view line);

 private:
  FileReader reader_;
  io::OutputStream& errors_;
};

}  // namespace morv::tracking
