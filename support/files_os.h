#pragma once

// The platform half of files.cpp; each platform file defines these.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "support/error.h"

namespace support::detail {

// A file open for writing, closed by the destructor unless close() was called.
class OutputFile {
 public:
  OutputFile() = default;
  // Takes a descriptor (POSIX) or a HANDLE (Windows); -1 is none on both.
  explicit OutputFile(std::intptr_t native) : native_(native) {}
  OutputFile(OutputFile&& other) noexcept : native_(std::exchange(other.native_, -1)) {}
  OutputFile& operator=(OutputFile&& other) noexcept {
    if (this != &other) {
      (void)close();
      native_ = std::exchange(other.native_, -1);
    }
    return *this;
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { (void)close(); }

  std::intptr_t native() const { return native_; }
  // Writes all of bytes, however many calls that takes.
  std::error_code write(std::string_view bytes);
  // Some file systems report a failed write only when the file is closed.
  std::error_code close() noexcept;

 private:
  std::intptr_t native_ = -1;
};

// Writes all of bytes and closes file, with durable flushing it to the disk in between; a
// failure is an Error naming path.
Result<void> write_and_close(OutputFile& file, const std::filesystem::path& path,
                             std::string_view bytes, bool durable = false);

// Writes all of bytes, with durable flushing them to the disk; the file stays open.
Result<void> write_and_flush(OutputFile& file, const std::filesystem::path& path,
                             std::string_view bytes, bool durable);

// Creates a file in folder that has no name yet (Linux's O_TMPFILE), so that nothing is left of
// it should the process end before name_file names it; with owner_only its POSIX mode is 0600.
// std::errc::operation_not_supported where the system or the file system makes no such file.
std::error_code create_unnamed_file(const std::filesystem::path& folder, OutputFile& out,
                                    bool owner_only);
// Gives a file create_unnamed_file made, still open, the name path; a taken name reports
// std::errc::file_exists.
std::error_code name_file(const OutputFile& file, const std::filesystem::path& path);

// Runs step, which makes, renames or removes the named file beside a target, with SIGINT,
// SIGTERM and SIGHUP held back while remove_files_beside_on_interrupt's signal path is set up,
// and if step succeeds has that path remove beside from then on (nothing when it is empty).
std::error_code change_beside(const std::function<std::error_code()>& step,
                              const std::filesystem::path& beside);

// Creates path as a new file, never opening what is there already nor following a link; a taken
// name reports std::errc::file_exists. With owner_only its POSIX mode is 0600.
std::error_code create_new_file(const std::filesystem::path& path, OutputFile& out,
                                bool owner_only = false);

// What file holds reaches the disk.
std::error_code flush_to_disk(const OutputFile& file);

// Whether path names a device or a FIFO (POSIX, a final link not followed), or on Windows what
// the system resolves into the device namespace (NUL, "nul .xml", CONOUT$, \\.\pipe\x). An
// error when the system cannot resolve the path at all.
Result<bool> names_special_file(const std::filesystem::path& path);

// Opens the special file at path for writing, as a shell redirection does; nothing is created.
std::error_code open_special_file(const std::filesystem::path& path, OutputFile& out);

// Whether the special file at path could be opened for writing, without taking it from anyone:
// a FIFO would wait for a reader, a named pipe would give up one of its instances.
std::error_code check_special_file_writable(const std::filesystem::path& path);

// The permission bits of the regular file at path (a link is not followed), for the file that
// replaces it; none on Windows.
std::optional<std::uint32_t> regular_file_permissions(const std::filesystem::path& path);
std::error_code set_permissions(const OutputFile& file, std::uint32_t permissions);

// Renames from over to: a file or a link at to is replaced, never what a link points to. With
// durable the rename reaches the disk before it returns, as far as the system lets it be told.
std::error_code rename_over(const std::filesystem::path& from, const std::filesystem::path& to,
                            bool durable = false);

void remove_file_quietly(const std::filesystem::path& path) noexcept;

}  // namespace support::detail
