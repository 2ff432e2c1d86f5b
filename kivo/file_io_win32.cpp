#include <windows.h>

#include <algorithm>

#include "kivo/failure.h"
#include "kivo/file_io.h"
#include "support/handle_win32.h"

namespace kivo {
namespace {

using support::win32::Handle;

// A failed step that the caller's own line already names.
support::Error failed(std::error_code error) {
  return {{}, std::nullopt, error, {}};
}

}  // namespace

support::Result<std::string> read_file_prefix(const std::filesystem::path& path,
                                              std::size_t max_bytes) {
  // Backup semantics let a directory open too, so it can be named as what it is.
  const Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file)
    return failed(support::win32::last_error());
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file.get(), &information))
    return failed(support::win32::last_error());
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return support::Error{{}, std::nullopt, {}, "it is a directory"};
  // A pipe or a console would wait for input; only a file on disk has an end to read to.
  if (GetFileType(file.get()) != FILE_TYPE_DISK)
    return support::Error{{}, std::nullopt, {}, "it is not a regular file"};
  std::string bytes;
  char chunk[64 * 1024];
  while (bytes.size() < max_bytes) {
    const auto wanted = static_cast<DWORD>(std::min(sizeof chunk, max_bytes - bytes.size()));
    DWORD got = 0;
    if (!ReadFile(file.get(), chunk, wanted, &got, nullptr))
      return failed(support::win32::last_error());
    if (got == 0)
      break;
    bytes.append(chunk, got);
  }
  return bytes;
}

}  // namespace kivo
