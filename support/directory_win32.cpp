#include <windows.h>

#include <algorithm>
#include <string>

#include "support/directory.h"
#include "support/long_path_win32.h"
#include "support/wide_text_win32.h"

namespace support {
namespace {

using win32::Handle;
using win32::last_error;
using win32::long_form;

// Opened as itself, never as what a reparse point names; the handle lets the directory be
// removed (an interrupt's clean-up may remove it while it is held).
Handle open_directory(const std::filesystem::path& path) {
  return Handle(CreateFileW(
      long_form(path).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool is_plain(const Handle& handle, DWORD wanted) {
  BY_HANDLE_FILE_INFORMATION information{};
  return GetFileInformationByHandle(handle.get(), &information) &&
         (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
         (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == wanted;
}

}  // namespace

Result<Directory> Directory::create_private(const std::filesystem::path& path) {
  if (!CreateDirectoryW(long_form(path).c_str(), nullptr))
    return Error{"create directory", path, last_error(), {}};
  Handle opened = open_directory(path);
  if (!opened)
    return Error{"open the new directory", path, last_error(), {}};
  if (!is_plain(opened, FILE_ATTRIBUTE_DIRECTORY))
    return Error{"open the new directory", path, std::make_error_code(std::errc::not_a_directory),
                 "it was replaced by a reparse point before it could be opened"};
  return Directory(path, std::move(opened));
}

Result<Directory> Directory::make_subdirectory(std::string_view name) const {
  const std::filesystem::path shown = path_ / path_from_text(name);
  if (!CreateDirectoryW(long_form(shown).c_str(), nullptr) &&
      GetLastError() != ERROR_ALREADY_EXISTS)
    return Error{"create directory", shown, last_error(), {}};
  Handle opened = open_directory(shown);
  if (!opened)
    return Error{"create directory", shown, last_error(), {}};
  if (!is_plain(opened, FILE_ATTRIBUTE_DIRECTORY))
    return Error{"create directory", shown, std::make_error_code(std::errc::not_a_directory),
                 "a file, link or reparse point stands in its place"};
  return Directory(shown, std::move(opened));
}

Result<void> Directory::write_file(std::string_view name, std::string_view bytes) const {
  const std::filesystem::path shown = path_ / path_from_text(name);
  const Handle file(CreateFileW(long_form(shown).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
  if (!file)
    return Error{"open for writing", shown, last_error(), {}};
  if (!is_plain(file, 0))
    return Error{"open for writing", shown, std::make_error_code(std::errc::is_a_directory),
                 "a directory or reparse point stands in its place"};
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data(), chunk, &written, nullptr))
      return Error{"write", shown, last_error(), {}};
    bytes.remove_prefix(written);
  }
  return {};
}

void Directory::close() noexcept {
  handle_.reset();
  path_.clear();
}

}  // namespace support
