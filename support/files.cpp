#include "support/files.h"

#include <cerrno>
#include <system_error>

#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include <cstdio>
#include <memory>

#include "support/handle_win32.h"
#include "support/long_path_win32.h"
#else
#include <fcntl.h>
#include <unistd.h>

#include "support/file_descriptor.h"
#endif

namespace support {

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

#ifdef _WIN32

// Opened rather than stat'ed: mingw's stat stops at MAX_PATH, while the \\?\ form does not. The
// open follows a link to what it names, as stat would.
bool is_regular_file(const std::filesystem::path& path) {
  if (path.empty())
    return false;
  const win32::Handle file(CreateFileW(
      win32::long_form(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION information{};
  return file && GetFileType(file.get()) == FILE_TYPE_DISK &&
         GetFileInformationByHandle(file.get(), &information) &&
         (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  struct Close {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  // errno from the C runtime, in its own numbering rather than the system's.
  const auto last_errno = [] {
    return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
  };
  errno = 0;
  // Binary mode, so the bytes land exactly as given; N: no child process inherits the handle.
  std::unique_ptr<std::FILE, Close> file(_wfopen(path.c_str(), L"wbN"));
  if (!file)
    return Error{"open for writing", path, last_errno(), {}};
  errno = 0;
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
    return Error{"write", path, last_errno(), {}};
  // Buffered bytes reach the file only at close, so its failure is a write failure too.
  errno = 0;
  if (std::fclose(file.release()) != 0)
    return Error{"write", path, last_errno(), {}};
  return {};
}

#else

bool is_regular_file(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored);
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  const auto os_error = [](int value) { return std::error_code(value, std::system_category()); };
  // Close-on-exec from the start: a child another thread spawns meanwhile never inherits it.
  int opened = -1;
  do {
    opened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0)
    return Error{"open for writing", path, os_error(errno), {}};
  FileDescriptor file(opened);
  while (!bytes.empty()) {
    const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return Error{"write", path, os_error(errno), {}};
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // Some file systems report a failed write only at close.
  if (::close(file.release()) != 0)
    return Error{"write", path, os_error(errno), {}};
  return {};
}

#endif

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path beside = path;
  beside += RandomNameSource().next_name();
  if (Result<void> written = write_file(beside, bytes); !written) {
    std::error_code ignored;
    std::filesystem::remove(beside, ignored);
    // Named by the path asked for: the file beside is a detail the user never chose.
    return Error{written.error().operation, path, written.error().code, written.error().reason};
  }
  std::error_code code;
  std::filesystem::rename(beside, path, code);
  if (code) {
    std::error_code ignored;
    std::filesystem::remove(beside, ignored);
    return Error{"replace", path, code, {}};
  }
  return {};
}

}  // namespace support
