#pragma once

// The platform half of temp_dir.cpp; each platform file defines these.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <span>
#include <system_error>

#include "support/directory.h"
#include "support/error.h"

namespace support::detail {

// The pauses between tries of a removal step that fails for a while by itself: 1 ms, doubling
// up to 100 ms, while the patience lasts. Once one step outlasts it, the patience is spent for
// the rest of the walk, which then fails fast. Shared, in temp_dir.cpp.
class RetryPauses {
 public:
  explicit RetryPauses(std::chrono::milliseconds& patience);
  // Sleeps until the next try and returns true; false once the patience is spent.
  bool wait();

 private:
  std::chrono::milliseconds& patience_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds pause_{1};
};

// The temporary directory as the platform configures it; it may still be relative.
Result<std::filesystem::path> configured_temp_directory();

// Fails, naming the folder, when another user may rename what is in folder (absolute), in a
// folder above it or in one on the way through a link to it.
Result<void> check_entries_stay(const std::filesystem::path& folder);

// Removes the tree directory holds open, as remove_tree does, using no descriptor beyond the two
// given (POSIX); both are closed by the time it returns.
Result<void> remove_held_tree(Directory& directory, Directory& spare,
                              std::chrono::milliseconds patience);

// Fills out from the operating system's random source; false when the source doesn't answer.
bool os_random(std::span<std::byte> out) noexcept;

}  // namespace support::detail
