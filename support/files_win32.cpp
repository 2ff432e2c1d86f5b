#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "support/files.h"
#include "support/files_os.h"
#include "support/handle_win32.h"
#include "support/long_path_win32.h"
#include "support/text.h"
#include "support/wide_text_win32.h"

namespace support {
namespace {

HANDLE handle_of(std::intptr_t native) {
  return reinterpret_cast<HANDLE>(native);
}

}  // namespace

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

bool file_name_is(const std::filesystem::path& file_name, std::string_view name) {
  return win32::compare_ignoring_case(file_name.native(), path_from_text(name).native()) == 0;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  struct Close {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  // errno from the C runtime, in its own numbering rather than the system's.
  const auto last_errno = [] {
    return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
  };
  // Binary mode, so the bytes land exactly as given; N: no child process inherits the handle.
  std::FILE* opened = nullptr;
  if (const errno_t failure = _wfopen_s(&opened, path.c_str(), L"wbN"); failure != 0)
    return Error{"open for writing", path, std::error_code(failure, std::generic_category()), {}};
  std::unique_ptr<std::FILE, Close> file(opened);
  errno = 0;
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
    return Error{"write", path, last_errno(), {}};
  // Buffered bytes reach the file only at close, so its failure is a write failure too.
  errno = 0;
  if (std::fclose(file.release()) != 0)
    return Error{"write", path, last_errno(), {}};
  return {};
}

Result<void> place_folder(const std::filesystem::path& from, const std::filesystem::path& to,
                          const std::filesystem::path& aside) {
  const std::wstring from_long = win32::long_form(from);
  const std::wstring to_long = win32::long_form(to);
  const std::wstring aside_long = win32::long_form(aside);
  // A link or junction there goes itself first: renaming it may move what it names (wine moves
  // what a Linux link names).
  if (const DWORD attributes = GetFileAttributesW(to_long.c_str());
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    if (Result<void> removed = remove_tree(to); !removed)
      return removed;
  constexpr int kRounds = 64;
  for (int round = 0; round < kRounds; ++round) {
    if (!MoveFileExW(to_long.c_str(), aside_long.c_str(), 0) &&
        GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND)
      return Error{"rename", to, win32::last_error(), {}};
    if (MoveFileExW(from_long.c_str(), to_long.c_str(), 0))
      return {};
    if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS)
      return Error{"rename", from, win32::last_error(), {}};
    if (Result<void> cleared = remove_tree(aside); !cleared)
      return cleared;
  }
  return Error{"rename", from, std::make_error_code(std::errc::file_exists),
               "other writers kept putting a folder in its place"};
}

void remove_files_beside_on_interrupt() {
  // Nothing runs on the way out: Ctrl-C ends a console program through ExitProcess, a job
  // object through TerminateProcess.
}

namespace detail {

std::error_code OutputFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle_of(native_), bytes.data(), chunk, &written, nullptr))
      return win32::last_error();
    bytes.remove_prefix(written);
  }
  return {};
}

std::error_code OutputFile::close() noexcept {
  if (native_ == -1)
    return {};
  if (!CloseHandle(handle_of(std::exchange(native_, -1))))
    return win32::last_error();
  return {};
}

// No POSIX mode here: the folder's permissions say who may read it.
std::error_code create_new_file(const std::filesystem::path& path, OutputFile& out, bool) {
  // CREATE_NEW fails on any name that is taken, a link included, and follows none.
  const HANDLE created = CreateFileW(win32::long_form(path).c_str(), GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
  if (created == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
      return std::make_error_code(std::errc::file_exists);
    return {static_cast<int>(error), std::system_category()};
  }
  out = OutputFile(reinterpret_cast<std::intptr_t>(created));
  return {};
}

std::error_code create_unnamed_file(const std::filesystem::path&, OutputFile&, bool) {
  return std::make_error_code(std::errc::operation_not_supported);
}

std::error_code name_file(const OutputFile&, const std::filesystem::path&) {
  return std::make_error_code(std::errc::operation_not_supported);
}

std::error_code change_beside(const std::function<std::error_code()>& step,
                              const std::filesystem::path&) {
  return step();
}

Result<bool> names_special_file(const std::filesystem::path& path) {
  const std::optional<std::wstring> resolved = win32::resolved_name(path);
  if (!resolved) {
    const DWORD error = GetLastError();
    return Error{
        "resolve",
        path,
        {static_cast<int>(error != 0 ? error : ERROR_INVALID_NAME), std::system_category()},
        {}};
  }
  return win32::is_device_name(*resolved);
}

std::error_code open_special_file(const std::filesystem::path& path, OutputFile& out) {
  // The path as given: the \\?\ form would make a reserved name an ordinary file's.
  const HANDLE opened = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened == INVALID_HANDLE_VALUE)
    return win32::last_error();
  out = OutputFile(reinterpret_cast<std::intptr_t>(opened));
  return {};
}

// Opened and closed, as NUL or a console would be by the write itself; a named pipe is left
// alone, as opening it would take one of its instances.
std::error_code check_special_file_writable(const std::filesystem::path& path) {
  const std::optional<std::wstring> resolved = win32::resolved_name(path);
  constexpr std::wstring_view kPipes = LR"(\\.\pipe\)";
  if (resolved && win32::compare_ignoring_case(resolved->substr(0, kPipes.size()), kPipes) == 0)
    return {};
  OutputFile file;
  if (const std::error_code code = open_special_file(path, file))
    return code;
  return file.close();
}

std::optional<std::uint32_t> regular_file_permissions(const std::filesystem::path&) {
  return std::nullopt;
}

std::error_code set_permissions(const OutputFile&, std::uint32_t) {
  return {};
}

std::error_code flush_to_disk(const OutputFile& file) {
  if (!FlushFileBuffers(handle_of(file.native())))
    return win32::last_error();
  return {};
}

std::error_code rename_over(const std::filesystem::path& from, const std::filesystem::path& to,
                            bool durable) {
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
  if (!MoveFileExW(win32::long_form(from).c_str(), win32::long_form(to).c_str(), flags))
    return win32::last_error();
  return {};
}

void remove_file_quietly(const std::filesystem::path& path) noexcept {
  try {
    (void)DeleteFileW(win32::long_form(path).c_str());
  } catch (...) {
    // Out of memory while making the long form: the file stays.
  }
}

}  // namespace detail
}  // namespace support
