#include "support/files.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace support {

namespace {

// errno from the C runtime: an OS code on POSIX, the runtime's own numbering on Windows.
std::error_code last_errno(int fallback) {
  const int value = errno != 0 ? errno : fallback;
#ifdef _WIN32
  return {value, std::generic_category()};
#else
  return {value, std::system_category()};
#endif
}

}  // namespace

Result<void> create_directories(const std::filesystem::path& path) {
  std::error_code code;
  std::filesystem::create_directories(path, code);
  if (code)
    return Error{"create directory", path, code, {}};
  // create_directories may succeed quietly on an existing non-directory, so check what is there.
  if (!std::filesystem::is_directory(path, code)) {
    if (!code)
      code = std::make_error_code(std::errc::not_a_directory);
    return Error{"create directory", path, code, {}};
  }
  return {};
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  struct Close {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  errno = 0;
  // Binary mode everywhere: the bytes land exactly as given.
#ifdef _WIN32
  std::unique_ptr<std::FILE, Close> file(_wfopen(path.c_str(), L"wb"));
#else
  std::unique_ptr<std::FILE, Close> file(std::fopen(path.c_str(), "wb"));
#endif
  if (!file)
    return Error{"open for writing", path, last_errno(EIO), {}};
  errno = 0;
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
    return Error{"write", path, last_errno(EIO), {}};
  // Buffered bytes reach the file only at close, so its failure is a write failure too.
  errno = 0;
  if (std::fclose(file.release()) != 0)
    return Error{"write", path, last_errno(EIO), {}};
  return {};
}

}  // namespace support
