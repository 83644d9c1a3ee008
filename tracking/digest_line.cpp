#include "tracking/digest_line.h"

#include <fcntl.h>

#include <algorithm>

#include "io/encoding.h"
#include "io/interrupt.h"
#include "io/syscall.h"
#include "tracking/read_error.h"

namespace text::morvish {
namespace io = morv::io;

namespace {

using io::IOError;
using io::IOErrorType;
using io::IOException;

// The path bytes given to open: the line in the file-system encoding, ending
// at the first NUL. In a UTF-8 locale these are the line's own bytes.
const char* pathBytes(std::string_view p, std::string& scratch) {
  scratch.clear();
  const io::TextEncoding& fs = io::getFileSystemEncoding();
  bool encoded;
  if (fs.codec == io::CodecKind::Utf8) {
    encoded = io::encodeWith(fs, p, scratch);
  } else {
    // One encoder serves every path, reset before each: opening a converter
    // per line would cost more than the rest of a small file's handling.
    static const std::unique_ptr<io::Encoder> encoder = fs.mkEncoder();
    encoded = io::encodeWith(fs, *encoder, p, scratch);
  }
  if (!encoded) {
    throw IOException(io::fixedIOError(IOErrorType::InvalidArgument, "", "invalid character"));
  }
  return scratch.c_str();
}

// Opening: path bytes, a look at the path, open, type check. Every failure in
// it is relabelled with "openBinaryFile" and the whole line. Returns -1, with
// nothing opened, when the look finds a file that is neither a directory nor
// a regular file: opening one has effects on other processes (it completes
// the open of a writer waiting at a FIFO, whose pipe then breaks at our
// close; it runs a device's driver). Otherwise returns the descriptor, with
// st filled in by fstat on it: the type is checked again there, since the
// path may name another file by the time it is opened.
int openForReading(io::FileSystem& fs, std::string_view p, struct stat& st) {
  static thread_local std::string scratch;
  try {
    const char* path = pathBytes(p, scratch);
    const auto isDirectory = [] {
      return IOException(io::fixedIOError(IOErrorType::InappropriateType, "", "is a directory"));
    };
    io::retryOnInterrupt("stat", [&] { return fs.stat(path, &st); });
    if (S_ISDIR(st.st_mode)) throw isDirectory();
    if (!S_ISREG(st.st_mode)) return -1;
    const int fd = io::retryOnInterrupt(
        "open", [&] { return fs.open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK, 0666); });
    try {
      io::retryOnInterrupt("fstat", [&] { return fs.fstat(fd, &st); });
    } catch (...) {
      fs.close(fd);  // the opening failed: the result of this close is not looked at
      throw;
    }
    if (S_ISDIR(st.st_mode)) {
      fs.close(fd);
      throw isDirectory();
    }
    return fd;
  } catch (const IOException& e) {
    throw IOException(io::relabelOpenError(e.error(), p));
  }
}

// Content: at most n bytes, through the buffer, into the sink.
void readContent(io::FileSystem& fs, int fd, off_t n, char* buffer, std::size_t bufferSize,
                 Md5& sink) {
  auto remaining = static_cast<std::uint64_t>(n);
  while (remaining > 0) {
    io::throwIfInterrupted();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, bufferSize));
    const ssize_t got = io::retryOnInterruptOrWait(
        "read", [&] { return fs.read(fd, buffer, want); }, fd, io::Direction::Read);
    if (got == 0) break;  // the file shrank
    sink.update(buffer, static_cast<std::size_t>(got));
    remaining -= static_cast<std::uint64_t>(got);
  }
}

}  // namespace

void readFile(io::FileSystem& fs, std::string_view p, char* buffer, std::size_t bufferSize,
              Md5& sink) {
  // One fstat serves both the type check and the size: a descriptor's file
  // type cannot change, and the size is taken once, here.
  struct stat st{};
  const int fd = openForReading(fs, p, st);
  // The opened file's stream, named by the path line; made only on failure.
  auto onStream = [p](const IOError& e, std::string_view operation) {
    return IOException(io::augmentIOError(e, operation, io::StreamRef::file(std::string(p))));
  };
  auto notRegular = [&] {
    return onStream(io::fixedIOError(IOErrorType::InappropriateType, "", "not a regular file"),
                    io::operation::hFileSize);
  };
  if (fd < 0) throw notRegular();  // seen by the look; never opened

  // From here on the file is closed whatever happens; a failed close replaces
  // the failure of the size or content step.
  std::exception_ptr failure;
  try {
    if (!S_ISREG(st.st_mode)) throw notRegular();  // replaced since the look
    sink.begin();
    try {
      readContent(fs, fd, st.st_size, buffer, bufferSize, sink);
    } catch (const IOException& e) {
      throw onStream(e.error(), io::operation::hGetBuf);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    io::closeOnce("close", [&] { return fs.close(fd); });
  } catch (const IOException& e) {
    failure = std::make_exception_ptr(onStream(e.error(), io::operation::hClose));
  }
  // An interrupt noticed while the file was open (during its last read, say)
  // came before whatever failed after it: it goes on in place of that
  // failure, or of the content.
  io::throwIfInterrupted();
  if (failure) std::rethrow_exception(failure);
}

LineDigester::LineDigester(io::FileSystem& fs)
    : fs_(&fs), buffer_(new char[kBufferSize]) {}

LineDigest LineDigester::operator()(std::string_view line) {
  io::throwIfInterrupted();
  if (blank(line)) return {line, emptyDigest()};
  try {
    readFile(*fs_, line, buffer_.get(), kBufferSize, md5_);
  } catch (const IOException& e) {
    if (!onReadError(e.error())) throw;
    // An interrupt held back while the message was written ends the run now:
    // the empty content is not used.
    io::throwIfInterrupted();
    return {line, emptyDigest()};
  }
  return {line, md5_.finish()};
}

}  // namespace text::morvish
