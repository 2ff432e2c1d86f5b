#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "support/directory.h"
#include "support/error.h"

namespace support {

// Where temporary directories go: the system's temporary directory, made absolute.
Result<std::filesystem::path> system_temp_directory();

// Whether the directories made under system_temp_directory() keep their names: fails, naming
// the folder and why, when that folder, one above it or one on the way through a link to it
// belongs to a user other than this one or root, or may be written by its group or by others
// without the sticky bit (POSIX owners and mode bits, whoever runs this), for such a user could
// then rename a directory made there away and put a link in its place. A sticky /tmp and a
// private folder of one's own are fine.
Result<void> check_temp_directory();

// Draws candidate names for temporary directories.
class NameSource {
 public:
  virtual ~NameSource() = default;
  virtual std::string next_name() = 0;  // ".tmp" + 6 characters of A-Z a-z 0-9
  virtual void reseed() = 0;            // from the operating system's random source
};

// The default source: a thread-local engine seeded from the operating system, so threads
// (and processes) that start at the same moment still draw different names.
class RandomNameSource final : public NameSource {
 public:
  std::string next_name() override;
  void reseed() override;
};

// How long removal waits out an obstacle that passes by itself before it gives up: on POSIX no
// free descriptor (EMFILE, ENFILE) while other threads' pipes hold them; on Windows a file
// another process still has open, or whose deletion is still pending.
inline constexpr std::chrono::milliseconds kRemovalPatience{5000};

// A directory owned by one scope. It is created fresh (never an existing one) and removed
// with everything in it, never following a link out of it. Call remove() at the end of the
// scope to learn whether that worked; otherwise the destructor removes it and ignores errors.
class TempDir {
 public:
  static constexpr std::uint32_t kMaxAttempts = 65536;

  // A fresh directory under system_temp_directory().
  static Result<TempDir> create();
  // A fresh directory directly under base (made absolute), with names drawn from names.
  static Result<TempDir> create_in(const std::filesystem::path& base, NameSource& names);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // Empty once moved from, removed or kept.
  const std::filesystem::path& path() const { return directory_.path(); }
  // The directory held open: what is written through it lands in it, whatever the path
  // names by then.
  const Directory& directory() const { return directory_; }

  // Removes the directory now, as remove_tree does, and reports the first failure. The owner
  // holds nothing afterwards, whatever the outcome: the destructor will not try again.
  Result<void> remove();

  // Gives up ownership: the directory stays, and its path is returned. Once an interrupt is
  // being handled nothing is kept: the directory is left to it, which removes every one, and
  // nothing is returned. Either way the owner then holds nothing.
  std::optional<std::filesystem::path> keep();

 private:
  TempDir(Directory directory, Directory spare)
      : directory_(std::move(directory)), spare_(std::move(spare)) {}
  Directory directory_;
  // Held so that removal never needs a descriptor it does not hold: it steps down the tree with
  // the two, however few are free by then.
  Directory spare_;
};

// A file that lives only while it is written, such as a report's new content before it is
// renamed into place: an interrupt removes it while it is registered. It is registered from its
// creation by make (under the registry's lock, so it never exists unregistered) until release()
// or destruction; whoever holds it still renames or removes it.
class TemporaryFile {
 public:
  // What make makes: a folder counts apart in what an interrupt removes.
  enum class Holds { file, folder };

  // Fails without calling make once an interrupt is being handled.
  static Result<TemporaryFile> create(const std::filesystem::path& path,
                                      const std::function<Result<void>()>& make,
                                      Holds holds = Holds::file);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  const std::filesystem::path& path() const { return path_; }
  // Runs step as make was run: not at all once an interrupt is being handled, and otherwise
  // with the interrupt kept waiting, so that it removes what path() names before step or after
  // it, never while step swaps it for something else.
  Result<void> step_unless_interrupted(const std::function<Result<void>()>& step) const;
  // Takes it out of the registry, once it is renamed or removed.
  void release() noexcept;

 private:
  TemporaryFile(std::filesystem::path path, Holds holds) : path_(std::move(path)), holds_(holds) {}
  std::filesystem::path path_;
  Holds holds_ = Holds::file;
};

// How many of the temporaries alive at an interrupt are gone, by its hand or their owners'.
struct RemovedTemporaries {
  std::size_t temp_dirs = 0;
  std::size_t folders = 0;  // TemporaryFiles that hold a folder
};

// For interrupts, safe to call from any thread (not from a signal handler). First
// close_temp_dirs: every later create fails, and the TempDirs alive now are the ones to
// remove (their owners may still remove some while their tools are being stopped). Then
// remove_all_temp_dirs removes every one of them still there (kept ones too), and every
// TemporaryFile.
void close_temp_dirs() noexcept;
RemovedTemporaries remove_all_temp_dirs() noexcept;

// Removes path and everything below it. A link is removed itself, never followed; a path that
// does not exist counts as removed. After a failure it still removes what it can, then
// reports the first failure, which names the entry it failed on (not the directories left
// non-empty because of it).
Result<void> remove_tree(const std::filesystem::path& path,
                         std::chrono::milliseconds patience = kRemovalPatience);

}  // namespace support
