#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "support/error.h"

namespace support {

// One entry of a tree given whole, as a home's seed is: its path below the tree ('/' between
// names), and for a regular file its bytes; other kinds are only named.
struct TreeEntry {
  enum class Kind { directory, file, other };
  std::string path{};
  Kind kind = Kind::file;
  std::string bytes{};
};

// An entry a copy left out: its path below the directory copied ('/' between names) and why.
struct SkippedEntry {
  std::string path{};
  std::string reason{};
};

// Whether a file written may be run as a program (POSIX; Windows decides by its name).
enum class FileMode { plain, executable };

// A directory held open: what is made through it lands in it, even when its path is later
// swapped for a link by someone who may write to the folder above. Nothing it makes or writes
// follows a link (POSIX) or reparse point (Windows).
class Directory {
 public:
  Directory() = default;
  Directory(Directory&& other) noexcept
      : path_(std::move(other.path_)), native_(std::exchange(other.native_, -1)) {}
  Directory& operator=(Directory&& other) noexcept {
    if (this != &other) {
      close();
      path_ = std::move(other.path_);
      native_ = std::exchange(other.native_, -1);
    }
    return *this;
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory() { close(); }

  // Creates exactly path (not its parents), private to the user, and opens it. A name that is
  // taken reports std::errc::file_exists. When what stands there by the time it is opened is
  // not the directory just made (a link, or one the user does not own), the error says so.
  // When the directory made cannot be opened (no free descriptor, say), it is removed again
  // (POSIX) and the error is the system's.
  static Result<Directory> create_private(const std::filesystem::path& path);

  // Makes the subdirectory name (an existing directory is fine, a link is not) and opens it.
  Result<Directory> make_subdirectory(std::string_view name) const;

  // Writes bytes as the whole content of the file name, creating or truncating it; a link in
  // its place is refused.
  Result<void> write_file(std::string_view name, std::string_view bytes,
                          FileMode mode = FileMode::plain) const;

  // Copies every entry below this directory into target, following no link: a file is streamed
  // (its holes kept where the file system reports them), a folder is made and filled. What
  // cannot be read (a link, FIFO, device or socket, an entry it may not open, one that vanishes
  // meanwhile) is left out and added to skipped; the rest is kept. Fails only when target cannot
  // take what was read (a full disk, say). The walk holds a few descriptors whatever the depth,
  // and no path per level. POSIX lists and opens every entry through its folder's descriptor.
  // Windows lists and opens by path, not through the handles: one long (\\?\) path, to which
  // each name is appended as listed, so no device name (NUL, COM1) and no trailing dot or space
  // is resolved away; each entry is opened as itself, never through a reparse point.
  Result<void> copy_tree_into(const Directory& target, std::vector<SkippedEntry>& skipped) const;

  // Empty when it holds nothing.
  const std::filesystem::path& path() const { return path_; }

  // A second handle of the same directory, for a walk that must not need one it does not hold.
  Result<Directory> open_again() const;

  // Lets the directory go: it stays, only the handle closes.
  void close() noexcept;
  // Hands the descriptor (POSIX) or HANDLE (Windows) to a new owner; the directory stays.
  std::intptr_t release() noexcept {
    path_.clear();
    return std::exchange(native_, -1);
  }

 private:
  // Takes a descriptor (POSIX) or a HANDLE (Windows); -1 is none on both.
  Directory(std::filesystem::path path, std::intptr_t native)
      : path_(std::move(path)), native_(native) {}

  std::filesystem::path path_;
  std::intptr_t native_ = -1;
};

}  // namespace support
