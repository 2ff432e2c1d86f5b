#pragma once

// Pieces the POSIX files of the support layer share.

#include <unistd.h>

#include <utility>

namespace support::posix {

// Owns one file descriptor; a negative one is empty.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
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

  int get() const noexcept { return fd_; }
  // Hands the descriptor to a new owner, e.g. to close it and see whether that failed.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Not retried on EINTR: Linux releases the descriptor even then.
  void reset() noexcept {
    if (fd_ >= 0)
      ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

}  // namespace support::posix
