#include "tracking/digest_line.h"

#include <fcntl.h>

#include <algorithm>

#include "io/interrupt.h"
#include "io/syscall.h"
#include "tracking/read_error.h"

namespace morv::tracking {

namespace {

using io::IOError;
using io::IOErrorType;
using io::IOException;

// The path bytes given to open: the line in the locale's encoding, ending at
// the first NUL. In a UTF-8 locale these are the line's own bytes.
const char* pathBytes(FileReader& reader, std::string_view p) {
  reader.pathBytes.clear();
  if (!reader.codecs.encodePath(p, reader.pathBytes)) {
    throw IOException(io::fixedIOError(IOErrorType::InvalidArgument, "", "invalid character"));
  }
  return reader.pathBytes.c_str();
}

// Opening: path bytes, a look at the path, open, type check. Every failure in
// it is relabelled with "openBinaryFile" and the whole line. Returns -1, with
// nothing opened, when the look finds a file that is neither a directory nor
// a regular file: opening one has effects on other processes (it completes
// the open of a writer waiting at a FIFO, whose pipe then breaks at our
// close; it runs a device's driver). Such a file, and a directory, is still
// checked for read permission, so that one that may not be read fails as its
// open would have (EACCES), without being opened. Otherwise returns the
// descriptor, with st filled in by fstat on it: the type is checked again
// there, since the path may name another file by the time it is opened.
int openForReading(FileReader& reader, std::string_view p, struct stat& st) {
  io::FileSystem& fs = reader.fs;
  try {
    const char* path = pathBytes(reader, p);
    const auto isDirectory = [] {
      return IOException(io::fixedIOError(IOErrorType::InappropriateType, "", "is a directory"));
    };
    io::retryOnInterrupt("stat", [&] { return fs.stat(path, &st); });
    if (!S_ISREG(st.st_mode)) {
      io::retryOnInterrupt("faccessat", [&] { return fs.mayRead(path); });
      if (S_ISDIR(st.st_mode)) throw isDirectory();
      return -1;
    }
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

FileReader::FileReader(io::FileSystem& fs, io::LocaleCodecs& codecs, std::size_t bufferSize)
    : fs(fs), codecs(codecs), buffer(new char[bufferSize]), bufferSize(bufferSize) {}

Digest readFile(FileReader& reader, std::string_view p) {
  io::FileSystem& fs = reader.fs;
  // One fstat serves both the type check and the size: a descriptor's file
  // type cannot change, and the size is taken once, here.
  struct stat st{};
  const int fd = openForReading(reader, p, st);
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
    reader.md5.begin();
    try {
      readContent(fs, fd, st.st_size, reader.buffer.get(), reader.bufferSize, reader.md5);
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
  return reader.md5.finish();
}

LineDigester::LineDigester(io::FileSystem& fs, io::LocaleCodecs& codecs, io::OutputStream& errors)
    : reader_(fs, codecs), errors_(errors) {}

LineDigest LineDigester::operator()(std::string_view line) {
  io::throwIfInterrupted();
  if (blank(line)) return {line, emptyDigest()};
  try {
    return {line, readFile(reader_, line)};
  } catch (const IOException& e) {
    if (!writeErrorLineIfTolerated(e.error(), errors_)) throw;
    // An interrupt held back while the message was written ends the run now:
    // the empty content is not used.
    io::throwIfInterrupted();
    return {line, emptyDigest()};
  }
}

}  // namespace morv::tracking
