/*
 * Supplies the Windows rules for finding a program: the folders in PATH, the names a word can have
 * once PATHEXT is applied, and the tests of a path. Both variables go through split_list.
 * is_runnable_file reads only the attributes, while unrunnable_file opens the path and asks the
 * handle, so it can tell a missing file from a folder, a device or a system error.
 */
#include <windows.h>

#include "support/environment.h"
#include "support/handle_win32.h"
#include "support/long_path_win32.h"
#include "support/program_lookup_os.h"
#include "support/text.h"
#include "support/wide_text_win32.h"

namespace support::detail {
namespace {

std::vector<std::wstring> split_list(std::wstring_view list) {
  std::vector<std::wstring> entries;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = list.find(L';', start);
    std::wstring_view entry = list.substr(start, end - start);
    // cmd.exe accepts a folder written in quotes, e.g. "C:\Program Files\x".
    if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"')
      entry = entry.substr(1, entry.size() - 2);
    // Tested after the quotes are gone, so an entry of just "" is dropped as well.
    if (!entry.empty())
      entries.emplace_back(entry);
    if (end == std::wstring_view::npos)
      break;
    start = end + 1;
  }
  return entries;
}

}  // namespace

std::vector<std::filesystem::path> search_folders() {
  const std::optional<std::filesystem::path> list = environment_path("PATH");
  std::vector<std::filesystem::path> folders;
  if (list)
    for (std::wstring& entry : split_list(list->native()))
      folders.emplace_back(std::move(entry));
  return folders;
}

std::vector<std::filesystem::path> candidate_names(std::string_view word) {
  const std::filesystem::path name = path_from_text(word);
  std::vector<std::filesystem::path> names;
  if (name.has_extension())
    names.push_back(name);
  const std::optional<std::filesystem::path> extensions = environment_path("PATHEXT");
  // Appended, not replaced: with the default list, kivo gives kivo.COM, kivo.EXE and so on, while
  // tool.v2 is tried as it is and then as tool.v2.COM. split_list copies its entries, so they
  // outlive the temporary string that holds the default.
  for (const std::wstring& extension :
       split_list(extensions ? extensions->native() : L".COM;.EXE;.BAT;.CMD"))
    names.emplace_back(name.native() + extension);
  return names;
}

bool is_runnable_file(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<Error> unrunnable_file(const std::filesystem::path& path) {
  const auto refused = [&](std::string reason, std::error_code code = {}) {
    return Error{.operation = {}, .path = path, .code = code, .reason = std::move(reason)};
  };
  const auto missing = [](DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
           error == ERROR_INVALID_NAME;
  };
  if (path.empty())
    return refused("no such file");
  // Opened, so that a link is followed to what it names. The \\?\ form only past MAX_PATH, as
  // when the program is started: it keeps trailing dots and spaces the system would drop.
  const std::wstring opened =
      path.native().size() < MAX_PATH ? path.native() : win32::long_form(path);
  // Access 0 asks for metadata only, so a file this process may not read can still be examined.
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder could not be opened and would not reach its own
  // check below.
  const win32::Handle file(
      CreateFileW(opened.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) {
    const DWORD error = GetLastError();
    return missing(error) ? refused("no such file") : refused({}, win32::last_error());
  }
  BY_HANDLE_FILE_INFORMATION information{};
  // Comes before the file information, which a device such as NUL cannot give.
  if (GetFileType(file.get()) != FILE_TYPE_DISK)
    return refused("not a regular file");
  if (!GetFileInformationByHandle(file.get(), &information))
    return refused({}, win32::last_error());
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return refused("a folder");
  return std::nullopt;
}

// The colon counts because C:kivo names a file on a drive.
std::string_view directory_separators() {
  return "/\\:";
}

}  // namespace support::detail

namespace support {

extern const bool kQuotedProgramWord = true;

std::string executable_name(std::string_view name) {
  return std::string(name) + ".exe";
}

std::string_view path_lookup_description() {
  return "PATH, with PATHEXT";
}

std::string_view detail::target_system() {
#if defined(_MSC_VER)
  return "pc-windows-msvc";
#else
  return "w64-mingw32";
#endif
}

// Only the file name is compared, so the folder plays no part.
bool is_command_interpreter(const std::filesystem::path& program) {
  return win32::compare_ignoring_case(win32::resolved_file_name(program.native()), L"cmd.exe") == 0;
}

}  // namespace support
