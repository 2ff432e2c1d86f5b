#include <windows.h>
// bcrypt.h needs the types windows.h defines.
#include <bcrypt.h>

#include <algorithm>
#include <limits>
#include <span>
#include <string>

#include "support/handle_win32.h"
#include "support/temp_dir.h"
#include "support/temp_dir_os.h"
#include "support/wide_text_win32.h"

namespace support {
namespace {

// The same path in the form that lifts the MAX_PATH limit: "\\?\C:\..." or "\\?\UNC\...".
// That form is taken literally, so it has to be absolute and normal first.
std::wstring long_form(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec)
    return path.native();
  std::wstring text = full.lexically_normal().make_preferred().native();
  if (text.starts_with(LR"(\\?\)") || text.starts_with(LR"(\\.\)"))
    return text;
  if (text.starts_with(LR"(\\)"))
    return LR"(\\?\UNC\)" + text.substr(2);
  return LR"(\\?\)" + text;
}

// Read-only files and directories refuse deletion until the attribute is gone.
void make_writable(const std::wstring& path, DWORD attributes) noexcept {
  if ((attributes & FILE_ATTRIBUTE_READONLY) == 0)
    return;
  DWORD cleared = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  SetFileAttributesW(path.c_str(), cleared == 0 ? FILE_ATTRIBUTE_NORMAL : cleared);
}

void remove_entry(const std::wstring& path, DWORD attributes);

void remove_children(const std::wstring& directory) {
  struct FindCloser {
    HANDLE handle;
    ~FindCloser() { FindClose(handle); }
  };
  WIN32_FIND_DATAW entry{};
  const std::wstring pattern = directory + L"\\*";
  HANDLE found = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                  nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (found == INVALID_HANDLE_VALUE)
    return;
  FindCloser closer{found};
  do {
    const std::wstring_view name(entry.cFileName);
    if (name == L"." || name == L"..")
      continue;
    remove_entry(directory + L"\\" + entry.cFileName, entry.dwFileAttributes);
  } while (FindNextFileW(found, &entry));
}

// attributes are the entry's own, never its link target's: a junction or symbolic link is
// removed as a link and nothing behind it is touched.
void remove_entry(const std::wstring& path, DWORD attributes) {
  make_writable(path, attributes);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    DeleteFileW(path.c_str());
    return;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    remove_children(path);
  RemoveDirectoryW(path.c_str());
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
    if (length == 0) {
      return Error{"read the system temporary directory", {}, win32::last_error(), {}};
    }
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

std::error_code create_private_directory(const std::filesystem::path& path) {
  if (CreateDirectoryW(long_form(path).c_str(), nullptr))
    return {};
  return win32::last_error();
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

void remove_tree(const std::filesystem::path& path) noexcept {
  try {
    const std::wstring target = long_form(path);
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
      return;
    remove_entry(target, attributes);
  } catch (...) {
    // Out of memory while building a path: the tree stays, as with any other removal error.
  }
}

}  // namespace support
