#pragma once

#include <cstddef>
#include <string>

namespace kivo {

// Owns an open file descriptor and closes it when it goes away.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  // Closes now, so that a failing close can be reported; throws IoError.
  void close_checked();

 private:
  int fd_;
};

// Reads fd to its end or until max_bytes bytes have come; throws IoError.
std::string read_up_to(int fd, std::size_t max_bytes);

// The system's text for an errno value.
std::string system_reason(int error_number);

}  // namespace kivo
