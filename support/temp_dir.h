#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/error.h"

namespace support {

// Where temporary directories go: the system's temporary directory, made absolute.
Result<std::filesystem::path> system_temp_directory();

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

// A directory owned by one scope. It is created fresh (never an existing one) and removed
// with everything in it when the owner goes away; removal never follows a link out of it
// and its errors are ignored.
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

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Removes path and everything below it without following links; errors are ignored.
void remove_tree(const std::filesystem::path& path) noexcept;

}  // namespace support
