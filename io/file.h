// The system calls that reading a named file makes, behind one seam so that
// tests can make any of them fail. Each has the POSIX call's contract (stat
// follows symbolic links, as open does).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace morv::io {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual int stat(const char* path, struct stat* st) = 0;
  // faccessat(AT_FDCWD, path, R_OK, AT_EACCESS): may the file be opened for
  // reading, judged with the effective ids, as open judges.
  virtual int mayRead(const char* path) = 0;
  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual int fstat(int fd, struct stat* st) = 0;
  virtual ssize_t read(int fd, void* buf, std::size_t n) = 0;
  virtual int close(int fd) = 0;
};

FileSystem& posixFileSystem();

}  // namespace morv::io
