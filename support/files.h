#pragma once

#include <filesystem>
#include <string_view>

#include "support/error.h"
#include "support/temp_dir.h"

namespace support {

// Creates path and any missing parents; an existing directory is fine.
Result<void> create_directories(const std::filesystem::path& path);

// Whether path names a regular file, following links; false when it cannot be told. Paths past
// MAX_PATH work on Windows too.
bool is_regular_file(const std::filesystem::path& path);

// Whether a file name is name as the file system compares names: exactly on POSIX, ignoring
// letter case (ordinal) on Windows.
bool file_name_is(const std::filesystem::path& file_name, std::string_view name);

// Writes bytes as the whole content of path, creating or truncating it; no newline
// translation on any platform.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// How replace_file treats the new file.
struct ReplaceOptions {
  // The bytes reach the disk before the rename, and the rename before replace_file returns
  // (fsync of the file and its folder; FlushFileBuffers and a write-through move on Windows),
  // so that after a crash too the file is the old one or the whole new one.
  bool durable = false;
  // The new file is for its owner alone (POSIX mode 0600), rather than as the umask has it or
  // as the file it replaces was (even 0666 or setuid).
  bool owner_only = false;
};

// Writes bytes to a new file beside path, then renames it over path, so that a reader sees the
// old content or the new, never a part. On Linux the file beside has no name while it is
// written (O_TMPFILE, where the file system has it), so a process that ends meanwhile leaves
// nothing; it is then named, and renamed. That name is a short one of its own (as TempDir's,
// from names), so any name that fits the folder works; it is removed when a step fails. A
// regular file's permissions carry over (POSIX) unless owner_only. A link at path is replaced
// itself, never what it points to. A device or a FIFO (on Windows whatever the system resolves into
// the device namespace: NUL in its spellings, CONOUT$, a named pipe) is written into instead,
// as a shell redirection would, never replaced.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes,
                          ReplaceOptions options = {});
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes,
                          NameSource& names, ReplaceOptions options = {});

// Puts the folder at from in place of what stands at to (a folder, a file or a link, which is
// never followed) and leaves that at aside, or on Linux at from: there the two are swapped in
// one step, so that a reader sees the old or the new and never neither. Elsewhere what stands
// at to is moved aside first, and should another writer put one there meanwhile, that is moved
// aside in turn. The caller removes what is left at from and aside.
Result<void> place_folder(const std::filesystem::path& from, const std::filesystem::path& to,
                          const std::filesystem::path& aside);

// For a program of one thread with no interrupt handling of its own (kivo): from now on SIGINT,
// SIGTERM and SIGHUP remove the named file replace_file has beside its target, if any, before
// they end the process as they would have. A signal ignored at the start stays ignored. POSIX
// only: a Windows process is ended from outside (a job object, TerminateProcess) and runs
// nothing first.
void remove_files_beside_on_interrupt();

// Whether replace_file(path) can be expected to work, without touching path: a file is created
// and removed beside it, or a special file is checked for writing.
Result<void> check_replaceable(const std::filesystem::path& path);

}  // namespace support
