#include <windows.h>
// bcrypt.h needs the types windows.h defines.
#include <bcrypt.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "support/environment.h"
#include "support/handle_win32.h"
#include "support/long_path_win32.h"
#include "support/temp_dir.h"
#include "support/temp_dir_os.h"
#include "support/wide_text_win32.h"

namespace support {
namespace {

using win32::long_form;

// Read-only files and directories refuse deletion until the attribute is gone.
void make_writable(const std::wstring& path, DWORD attributes) noexcept {
  if ((attributes & FILE_ATTRIBUTE_READONLY) == 0)
    return;
  DWORD cleared = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  SetFileAttributesW(path.c_str(), cleared == 0 ? FILE_ATTRIBUTE_NORMAL : cleared);
}

bool is_gone(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Deletes the link or junction at path itself, through a handle that is the reparse point and
// not what it names; a handle that turns out to be something else (wine opens what a Linux link
// names) is refused, so nothing behind the link is ever deleted. Returns the error, or 0.
DWORD delete_link(const std::wstring& path) {
  const win32::Handle link(
      CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!link)
    return GetLastError();
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(link.get(), &information))
    return GetLastError();
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return ERROR_NOT_A_REPARSE_POINT;
  FILE_DISPOSITION_INFO disposition{.DeleteFile = TRUE};
  if (!SetFileInformationByHandle(link.get(), FileDispositionInfo, &disposition,
                                  sizeof disposition))
    return GetLastError();
  return ERROR_SUCCESS;
}

// One removal: keeps the first failure, naming the entry as the caller would (not in its
// long form).
class Removal {
 public:
  explicit Removal(std::chrono::milliseconds patience) : patience_(patience) {}

  // attributes are the entry's own, never its link target's: a junction or symbolic link is
  // removed as a link and nothing behind it is touched.
  void remove_entry(const std::wstring& path, const std::filesystem::path& shown, DWORD attributes);
  void fail(const char* operation, const std::filesystem::path& shown, DWORD error);
  Result<void> result() && {
    if (failure_)
      return std::move(*failure_);
    return {};
  }

 private:
  void remove_children(const std::wstring& directory, const std::filesystem::path& shown);
  template <typename Attempt>
  DWORD patiently(const Attempt& attempt);

  std::chrono::milliseconds patience_;
  std::optional<Error> failure_;
};

void Removal::fail(const char* operation, const std::filesystem::path& shown, DWORD error) {
  // Gone already is what we wanted; the first failure is the cause of any later ones.
  if (is_gone(error) || failure_)
    return;
  failure_ =
      Error{operation, shown, std::error_code(static_cast<int>(error), std::system_category()), {}};
}

// A file another process still has open refuses deletion for a moment, and a directory stays
// non-empty while deletions inside it are pending; both pass by themselves.
template <typename Attempt>
DWORD Removal::patiently(const Attempt& attempt) {
  detail::RetryPauses pauses(patience_);
  for (;;) {
    if (attempt())
      return ERROR_SUCCESS;
    const DWORD error = GetLastError();
    const bool passing = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
                         (error == ERROR_DIR_NOT_EMPTY && !failure_);
    if (!passing || !pauses.wait())
      return error;
  }
}

void Removal::remove_children(const std::wstring& directory, const std::filesystem::path& shown) {
  struct FindCloser {
    HANDLE handle;
    ~FindCloser() { FindClose(handle); }
  };
  WIN32_FIND_DATAW entry{};
  const std::wstring pattern = directory + L"\\*";
  HANDLE found = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                  nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (found == INVALID_HANDLE_VALUE) {
    fail("read directory", shown, GetLastError());
    return;
  }
  FindCloser closer{found};
  do {
    const std::wstring_view name(entry.cFileName);
    if (name == L"." || name == L"..")
      continue;
    remove_entry(directory + L"\\" + entry.cFileName, shown / entry.cFileName,
                 entry.dwFileAttributes);
  } while (FindNextFileW(found, &entry));
  if (const DWORD error = GetLastError(); error != ERROR_NO_MORE_FILES)
    fail("read directory", shown, error);
}

void Removal::remove_entry(const std::wstring& path, const std::filesystem::path& shown,
                           DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // Its attributes are left alone: on a link they may be what it names.
    if (const DWORD error = patiently([&] {
          const DWORD failed = delete_link(path);
          SetLastError(failed);
          return failed == ERROR_SUCCESS;
        }))
      fail("remove the link", shown, error);
    return;
  }
  make_writable(path, attributes);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    if (const DWORD error = patiently([&] { return DeleteFileW(path.c_str()) != 0; }))
      fail("remove", shown, error);
    return;
  }
  remove_children(path, shown);
  if (const DWORD error = patiently([&] { return RemoveDirectoryW(path.c_str()) != 0; }))
    fail("remove directory", shown, error);
}

}  // namespace

namespace detail {

Result<std::filesystem::path> configured_temp_directory() {
  // GetTempPath2W (a per-user directory even for SYSTEM) is newer than some systems and than
  // the headers we build with, so it is looked up when the program runs.
  using GetTempPathFn = DWORD(WINAPI*)(DWORD, LPWSTR);
  static const GetTempPathFn get_temp_path = [] {
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const FARPROC found = kernel != nullptr ? GetProcAddress(kernel, "GetTempPath2W") : nullptr;
    return found != nullptr ? reinterpret_cast<GetTempPathFn>(reinterpret_cast<void (*)()>(found))
                            : &GetTempPathW;
  }();
  std::wstring buffer(MAX_PATH + 1, L'\0');
  for (;;) {
    const DWORD length = get_temp_path(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0 && GetLastError() == ERROR_FILENAME_EXCED_RANGE) {
      // The function gives no more than MAX_PATH characters; a longer setting is read in its
      // order instead.
      const std::error_code too_long = win32::last_error();
      std::optional<std::filesystem::path> value;
      for (const char* name : {"TMP", "TEMP", "USERPROFILE"})
        if ((value = environment_path(name)) && !value->empty())
          break;
      if (!value || value->empty())
        return Error{"read the system temporary directory", {}, too_long, {}};
      buffer = value->native();
      break;
    }
    if (length == 0)
      return Error{"read the system temporary directory", {}, win32::last_error(), {}};
    if (length <= buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.resize(length);
  }
  std::filesystem::path path(std::move(buffer));
  // The system gives it with a trailing backslash; names look better without it.
  if (path.has_relative_path() && !path.has_filename())
    path = path.parent_path();
  return path;
}

Result<void> check_entries_stay(const std::filesystem::path&) {
  // No sticky bit here: who may rename an entry is set by ACLs, the default temporary folder is
  // the user's own, and a shared one made as Windows makes them (C:\Temp) leaves a folder in
  // it to its creator (CREATOR OWNER). ACLs are not read.
  return {};
}

Result<void> remove_held_tree(Directory& directory, Directory& spare,
                              std::chrono::milliseconds patience) {
  // Handles are not scarce here; a directory held open cannot go, so both close first.
  const std::filesystem::path path = directory.path();
  directory.close();
  spare.close();
  return remove_tree(path, patience);
}

bool os_random(std::span<std::byte> out) noexcept {
  while (!out.empty()) {
    const ULONG chunk =
        static_cast<ULONG>(std::min<std::size_t>(out.size(), std::numeric_limits<ULONG>::max()));
    const NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), chunk,
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0)
      return false;
    out = out.subspan(chunk);
  }
  return true;
}

}  // namespace detail

Result<void> remove_tree(const std::filesystem::path& path, std::chrono::milliseconds patience) {
  Removal removal(patience);
  const std::wstring target = long_form(path);
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    removal.fail("inspect", path, GetLastError());
  else
    removal.remove_entry(target, path, attributes);
  return std::move(removal).result();
}

}  // namespace support
