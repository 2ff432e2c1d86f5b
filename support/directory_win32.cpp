#include <windows.h>

#include <cstdint>
#include <string>

#include "support/directory.h"
#include "support/files_os.h"
#include "support/handle_win32.h"
#include "support/long_path_win32.h"
#include "support/text.h"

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

bool is_plain(HANDLE handle, DWORD wanted) {
  BY_HANDLE_FILE_INFORMATION information{};
  return GetFileInformationByHandle(handle, &information) &&
         (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
         (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == wanted;
}

// The directory just made at path, opened as itself; anything else there is an error.
Result<Handle> open_made_directory(const std::filesystem::path& path, const char* operation) {
  Handle opened = open_directory(path);
  if (!opened)
    return Error{operation, path, last_error(), {}};
  if (!is_plain(opened.get(), FILE_ATTRIBUTE_DIRECTORY))
    return Error{operation, path, std::make_error_code(std::errc::not_a_directory),
                 "a file, link or reparse point stands in its place"};
  return opened;
}

// Closes what FindFirstFileW opened.
struct Search {
  HANDLE handle = INVALID_HANDLE_VALUE;
  explicit Search(HANDLE opened) : handle(opened) {}
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  ~Search() {
    if (handle != INVALID_HANDLE_VALUE)
      FindClose(handle);
  }
};

Result<std::string> read_regular_file(const std::filesystem::path& path) {
  const Handle file(CreateFileW(long_form(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file)
    return Error{"open for reading", path, last_error(), {}};
  if (!is_plain(file.get(), 0))
    return Error{"open for reading", path, std::make_error_code(std::errc::invalid_argument),
                 "it was replaced by a directory or reparse point"};
  std::string bytes;
  char buffer[16384];
  for (;;) {
    DWORD count = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &count, nullptr))
      return Error{"read", path, last_error(), {}};
    if (count == 0)
      return bytes;
    bytes.append(buffer, count);
  }
}

Result<void> read_tree_into(const std::filesystem::path& directory, const std::string& prefix,
                            std::vector<TreeEntry>& entries) {
  WIN32_FIND_DATAW found{};
  const Search search{FindFirstFileW(long_form(directory / L"*").c_str(), &found)};
  if (search.handle == INVALID_HANDLE_VALUE)
    return Error{"read directory", directory, last_error(), {}};
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..")
      continue;
    const std::filesystem::path path = directory / std::filesystem::path(name);
    TreeEntry entry{.path = prefix + path_to_text(std::filesystem::path(name))};
    // A reparse point is never gone through, whatever it names.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      entry.kind = TreeEntry::Kind::other;
      entries.push_back(std::move(entry));
    } else if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      entry.kind = TreeEntry::Kind::directory;
      const std::string below = entry.path + "/";
      entries.push_back(std::move(entry));
      if (Result<void> read = read_tree_into(path, below, entries); !read)
        return read;
    } else {
      Result<std::string> bytes = read_regular_file(path);
      if (!bytes)
        return bytes.error();
      entry.bytes = std::move(bytes).value();
      entries.push_back(std::move(entry));
    }
  } while (FindNextFileW(search.handle, &found));
  if (GetLastError() != ERROR_NO_MORE_FILES)
    return Error{"read directory", directory, last_error(), {}};
  return {};
}

}  // namespace

Result<std::vector<TreeEntry>> Directory::read_tree() const {
  std::vector<TreeEntry> entries;
  if (Result<void> read = read_tree_into(path_, "", entries); !read)
    return read.error();
  return entries;
}

Result<Directory> Directory::create_private(const std::filesystem::path& path) {
  if (!CreateDirectoryW(long_form(path).c_str(), nullptr))
    return Error{"create directory", path, last_error(), {}};
  Result<Handle> opened = open_made_directory(path, "open the new directory");
  if (!opened)
    return opened.error();
  return Directory(path, reinterpret_cast<std::intptr_t>(opened.value().release()));
}

Result<Directory> Directory::make_subdirectory(std::string_view name) const {
  const std::filesystem::path shown = path_ / path_from_text(name);
  if (!CreateDirectoryW(long_form(shown).c_str(), nullptr) &&
      GetLastError() != ERROR_ALREADY_EXISTS)
    return Error{"create directory", shown, last_error(), {}};
  Result<Handle> opened = open_made_directory(shown, "create directory");
  if (!opened)
    return opened.error();
  return Directory(shown, reinterpret_cast<std::intptr_t>(opened.value().release()));
}

Result<void> Directory::write_file(std::string_view name, std::string_view bytes,
                                   FileMode /*mode*/) const {
  const std::filesystem::path shown = path_ / path_from_text(name);
  detail::OutputFile file(reinterpret_cast<std::intptr_t>(
      CreateFileW(long_form(shown).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
  if (file.native() == reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE))
    return Error{"open for writing", shown, last_error(), {}};
  if (!is_plain(reinterpret_cast<HANDLE>(file.native()), 0))
    return Error{"open for writing", shown, std::make_error_code(std::errc::is_a_directory),
                 "a directory or reparse point stands in its place"};
  return detail::write_and_close(file, shown, bytes);
}

void Directory::close() noexcept {
  // The owner taking the handle closes it.
  const Handle closing(reinterpret_cast<HANDLE>(std::exchange(native_, -1)));
  path_.clear();
}

}  // namespace support
