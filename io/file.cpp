/*
 * Passes each FileSystem call straight to the system, leaving result and errno as they are,
 * through one shared object.
 */
#include "io/file.h"

#include <fcntl.h>
#include <unistd.h>

namespace morv::io {
namespace {

class PosixFileSystem final : public FileSystem {
 public:
  // Without the leading :: the name would find this member instead of the system call.
  int stat(const char* path, struct stat* st) override { return ::stat(path, st); }
  int mayRead(const char* path) override { return ::faccessat(AT_FDCWD, path, R_OK, AT_EACCESS); }
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  int fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
  ssize_t read(int fd, void* buf, std::size_t n) override { return ::read(fd, buf, n); }
  int close(int fd) override { return ::close(fd); }
};

}  // namespace

FileSystem& posixFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace morv::io
