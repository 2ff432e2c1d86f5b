/*
 * Reads files up to a size limit and replaces files whole through the Win32 API, handing failures
 * back as support::Error values. A replacement writes a temporary file beside the target, then
 * flushes, closes and renames it, and that order keeps a half-written file from ever standing
 * under the target's name. A step that fails returns early with its operation and path filled in.
 * Read errors leave both out, because the caller's own line names them.
 */
#include <windows.h>

#include <algorithm>
#include <random>
#include <utility>

#include "kivo/failure.h"
#include "kivo/file_io.h"
#include "kivo/quoted_value.h"
#include "kivo/temporary_file.h"
#include "support/handle_win32.h"
#include "support/text.h"

namespace kivo {
namespace {

using support::win32::Handle;

std::string shown(const std::filesystem::path& path) {
  return quoted_value(support::path_to_text(path));
}

support::Error failed(std::string operation, const std::filesystem::path& path,
                      std::error_code error) {
  return {std::move(operation), path, error, {}};
}

// A failed step that the caller's own line already names.
support::Error failed(std::error_code error) {
  return {{}, std::nullopt, error, {}};
}

support::Result<void> write_all(HANDLE file, std::string_view bytes,
                                const std::filesystem::path& path) {
  while (!bytes.empty()) {
    // WriteFile counts in a 32-bit DWORD, so the cap of 1 GiB keeps the cast from cutting the
    // size; 3 GiB would go out in three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) {
      return failed("write temporary file", path, support::win32::last_error());
    }
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace

support::Result<std::string> read_file_prefix(const std::filesystem::path& path,
                                              std::size_t max_bytes) {
  // Backup semantics let a directory open too, so it can be named as what it is.
  const Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) {
    return failed(support::win32::last_error());
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file.get(), &information)) {
    return failed(support::win32::last_error());
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return support::Error{{}, std::nullopt, {}, "it is a directory"};
  }
  // A pipe or a console would wait for input; only a file on disk has an end to read to.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    return support::Error{{}, std::nullopt, {}, "it is not a regular file"};
  }
  std::string bytes;
  char chunk[64 * 1024];
  while (bytes.size() < max_bytes) {
    // With max_bytes at 100000 the reads ask for 65536 and then at most 34464, so the result never
    // passes the limit and a longer file is cut without an error.
    const auto wanted = static_cast<DWORD>(std::min(sizeof chunk, max_bytes - bytes.size()));
    DWORD got = 0;
    if (!ReadFile(file.get(), chunk, wanted, &got, nullptr)) {
      return failed(support::win32::last_error());
    }
    // A successful read of zero bytes is how a disk file reports its end.
    if (got == 0) {
      break;
    }
    bytes.append(chunk, got);
  }
  return bytes;
}

support::Result<void> replace_file_atomically(const std::filesystem::path& target,
                                              std::string_view content) {
  // A bare file name has no parent, so the temporary goes in the current directory; staying beside
  // the target keeps the rename from crossing volumes.
  const std::filesystem::path directory =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(L".");
  std::random_device entropy;
  constexpr int kAttempts = 16;
  for (int attempt = 1;; ++attempt) {
    wchar_t suffix[32];
    swprintf(suffix, 32, L".%08x%08x.tmp", entropy(), entropy());
    TemporaryFile temporary(directory / (L"." + target.filename().wstring() + suffix));
    Handle file(CreateFileW(temporary.path().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      // Read first, because copying the path below may change the thread's last error.
      const DWORD error = GetLastError();
      const std::filesystem::path attempted = temporary.path();
      temporary.keep();  // not ours: it was never created, or belongs to another writer
      if ((error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) && attempt < kAttempts) {
        continue;
      }
      return failed("create temporary file", attempted,
                    {static_cast<int>(error), std::system_category()});
    }
    if (auto written = write_all(file.get(), content, temporary.path()); !written) {
      return written;
    }
    if (!FlushFileBuffers(file.get())) {
      return failed("flush temporary file", temporary.path(), support::win32::last_error());
    }
    // The handle was opened with no sharing, so the rename would fail with a sharing violation
    // while it is still open.
    file.reset();
    if (!MoveFileExW(temporary.path().c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return failed("rename temporary file " + shown(temporary.path()) + " to", target,
                    support::win32::last_error());
    }
    temporary.keep();
    return {};
  }
}

}  // namespace kivo
