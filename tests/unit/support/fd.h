// Small helpers for tests that work on real descriptors: an owning descriptor,
// pipes and socket pairs, and writing or reading every byte.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace morv::test {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct FdPair {
  Fd read;   // for a socket pair: one end
  Fd write;  // the other end
};

inline FdPair makePipe() {
  int fds[2] = {-1, -1};
  if (::pipe(fds) != 0) std::perror("pipe");
  return {Fd(fds[0]), Fd(fds[1])};
}

// A socket pair that keeps the boundaries of each write: every recv gives
// exactly the bytes of one write call.
inline FdPair makeSeqPacketPair() {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) std::perror("socketpair");
  return {Fd(fds[0]), Fd(fds[1])};
}

// A descriptor number that is certainly not open right now.
inline int closedDescriptor() {
  FdPair p = makePipe();
  const int n = p.write.get();
  return n;  // both ends are closed when p goes
}

inline bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t k = ::write(fd, data.data(), data.size());
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(k));
  }
  return true;
}

inline std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t k = ::read(fd, buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return out;
    out.append(buf, static_cast<std::size_t>(k));
  }
}

// Bytes as "e2 82 ac", for failure messages about binary data.
inline std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

// A byte string that may hold NUL bytes, from a literal.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

}  // namespace morv::test
