#include "support/temp_dir.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

#include "support/directory.h"
#include "support/live_registry.h"
#include "support/temp_dir_os.h"

namespace support {
namespace {

constexpr std::string_view kNamePrefix = ".tmp";
constexpr std::size_t kRandomChars = 6;
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool seed_from_os(std::mt19937_64& engine) {
  std::array<std::uint32_t, 8> words{};
  if (!detail::os_random(std::as_writable_bytes(std::span(words))))
    return false;
  std::seed_seq seq(words.begin(), words.end());
  engine.seed(seq);
  return true;
}

// Last resort when the OS source is unavailable: mix in what differs between threads and calls,
// so two threads starting in the same tick still diverge.
void seed_from_environment(std::mt19937_64& engine) {
  static std::atomic<std::uint64_t> calls{0};
  const auto mix = [](std::uint64_t v) {
    return std::array<std::uint32_t, 2>{static_cast<std::uint32_t>(v),
                                        static_cast<std::uint32_t>(v >> 32)};
  };
  const auto now = mix(static_cast<std::uint64_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count()));
  const auto thread = mix(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  const auto call = mix(calls.fetch_add(1, std::memory_order_relaxed));
  const auto where = mix(reinterpret_cast<std::uintptr_t>(&engine));
  std::seed_seq seq{now[0], now[1], thread[0], thread[1], call[0], call[1], where[0], where[1]};
  engine.seed(seq);
}

std::mt19937_64& thread_engine() {
  thread_local std::mt19937_64 engine = [] {
    std::mt19937_64 fresh;
    if (!seed_from_os(fresh))
      seed_from_environment(fresh);
    return fresh;
  }();
  return engine;
}

Result<std::filesystem::path> make_absolute(const std::filesystem::path& path) {
  if (path.is_absolute())
    return path;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec)
    return Error{"read current directory", {}, ec, {}};
  return cwd / path;
}

enum class Kind { directory, file, folder };

// Every live TempDir and temporary file, so that an interrupt can remove them all. Each is
// made under the lock, so none exists unregistered, and leaves the registry only once its
// owner is done with it, so an interrupt never ends the process while a removal is half done.
using LiveTemporaries = detail::LiveRegistry<std::filesystem::path, Kind>;

// Never destroyed: an interrupt may reach it while the process exits.
LiveTemporaries& live_temporaries() {
  static auto* const instance = new LiveTemporaries;
  return *instance;
}

// Makes a temporary through make and registers it, unless an interrupt is being handled.
template <typename Make>
auto create_registered(const std::filesystem::path& path, Kind kind, const Make& make)
    -> decltype(make()) {
  LiveTemporaries::Adding adding = live_temporaries().adding();
  if (adding.closed()) {
    return Error{kind == Kind::directory ? "create temporary directory" : "create temporary file",
                 path, std::make_error_code(std::errc::operation_canceled),
                 "the run was interrupted"};
  }
  auto made = make();
  if (made)
    adding.add(path, kind);
  return made;
}

// Its owner may still be writing into it or removing it: what a walk misses because it
// arrived meanwhile is taken by the next one.
bool remove_settled(const std::filesystem::path& path) noexcept {
  constexpr int kWalks = 8;
  for (int walk = 0; walk < kWalks; ++walk) {
    try {
      if (remove_tree(path))
        return true;
    } catch (...) {
      // Out of memory while describing a failure: try again, then give up.
    }
  }
  return false;
}

// For the destructor and move assignment, which have no one to report to.
void remove_quietly(Directory& directory, Directory& spare) noexcept {
  if (directory.path().empty())
    return;
  const std::filesystem::path path = directory.path();
  try {
    (void)detail::remove_held_tree(directory, spare, kRemovalPatience);
  } catch (...) {
    // Out of memory while describing a failure: the tree stays, as with any other failure.
  }
  directory.close();
  spare.close();
  live_temporaries().remove(path);
}

}  // namespace

detail::RetryPauses::RetryPauses(std::chrono::milliseconds& patience)
    : patience_(patience), deadline_(std::chrono::steady_clock::now() + patience) {}

bool detail::RetryPauses::wait() {
  constexpr std::chrono::milliseconds kLongestPause{100};
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline_) {
    patience_ = std::chrono::milliseconds::zero();
    return false;
  }
  std::this_thread::sleep_for(
      std::min<std::chrono::steady_clock::duration>(pause_, deadline_ - now));
  pause_ = std::min(pause_ * 2, kLongestPause);
  return true;
}

std::string RandomNameSource::next_name() {
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::mt19937_64& engine = thread_engine();
  std::string name(kNamePrefix);
  for (std::size_t i = 0; i < kRandomChars; ++i)
    name += kAlphabet[pick(engine)];
  return name;
}

void RandomNameSource::reseed() {
  // Keep the current state when the OS source doesn't answer.
  (void)seed_from_os(thread_engine());
}

Result<std::filesystem::path> system_temp_directory() {
  Result<std::filesystem::path> configured = detail::configured_temp_directory();
  if (!configured)
    return configured;
  return make_absolute(configured.value());
}

Result<void> check_temp_directory() {
  const Result<std::filesystem::path> folder = system_temp_directory();
  if (!folder)
    return folder.error();
  return detail::check_entries_stay(folder.value());
}

Result<TempDir> TempDir::create() {
  Result<std::filesystem::path> base = system_temp_directory();
  if (!base)
    return base.error();
  RandomNameSource names;
  return create_in(base.value(), names);
}

Result<TempDir> TempDir::create_in(const std::filesystem::path& base, NameSource& names) {
  // Absolute now, so a later change of directory cannot make the destructor remove another tree.
  Result<std::filesystem::path> absolute_base = make_absolute(base);
  if (!absolute_base)
    return absolute_base.error();
  for (std::uint32_t attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (attempt == 3) {
      // Three collisions in a row suggest someone predicts our names.
      names.reseed();
    }
    std::filesystem::path candidate = absolute_base.value() / names.next_name();
    Result<Directory> made = create_registered(
        candidate, Kind::directory, [&] { return Directory::create_private(candidate); });
    if (made) {
      Result<Directory> spare = made.value().open_again();
      if (spare)
        return TempDir(std::move(made).value(), std::move(spare).value());
      // Without its spare it could not be sure to be removed: it goes now, while that is easy.
      Directory unused;
      (void)detail::remove_held_tree(made.value(), unused, kRemovalPatience);
      live_temporaries().remove(candidate);
      return Error{"create temporary directory", std::move(candidate), spare.error().code, {}};
    }
    const std::error_code ec = made.error().code;
    if (ec != std::errc::file_exists && ec != std::errc::address_in_use)
      return Error{"create temporary directory", std::move(candidate), ec, made.error().reason};
  }
  return Error{"create temporary directory", std::move(absolute_base).value(),
               std::make_error_code(std::errc::file_exists), "too many temporary files exist"};
}

TempDir::TempDir(TempDir&& other) noexcept
    : directory_(std::exchange(other.directory_, {})), spare_(std::exchange(other.spare_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove_quietly(directory_, spare_);
    directory_ = std::exchange(other.directory_, {});
    spare_ = std::exchange(other.spare_, {});
  }
  return *this;
}

TempDir::~TempDir() {
  remove_quietly(directory_, spare_);
}

Result<void> TempDir::remove() {
  if (directory_.path().empty())
    return {};
  const std::filesystem::path path = directory_.path();
  Result<void> removed = detail::remove_held_tree(directory_, spare_, kRemovalPatience);
  directory_.close();
  spare_.close();
  live_temporaries().remove(path);
  return removed;
}

std::optional<std::filesystem::path> TempDir::keep() {
  if (directory_.path().empty())
    return std::nullopt;
  std::filesystem::path path = directory_.path();
  // Closed first: on Windows a directory held open cannot go, should the interrupt remove it.
  directory_.close();
  spare_.close();
  if (!live_temporaries().remove_unless_closed(path))
    return std::nullopt;
  return path;
}

Result<TemporaryFile> TemporaryFile::create(const std::filesystem::path& path,
                                            const std::function<Result<void>()>& make,
                                            Holds holds) {
  Result<void> made =
      create_registered(path, holds == Holds::folder ? Kind::folder : Kind::file, make);
  if (!made)
    return made.error();
  return TemporaryFile(path, holds);
}

Result<void> TemporaryFile::step_unless_interrupted(
    const std::function<Result<void>()>& step) const {
  // Registered again under the same name, which changes nothing but holds the lock meanwhile.
  return create_registered(path_, holds_ == Holds::folder ? Kind::folder : Kind::file, step);
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), holds_(other.holds_) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
    holds_ = other.holds_;
  }
  return *this;
}

TemporaryFile::~TemporaryFile() {
  release();
}

void TemporaryFile::release() noexcept {
  if (!path_.empty())
    live_temporaries().remove(std::exchange(path_, {}));
}

void close_temp_dirs() noexcept {
  live_temporaries().close();
}

RemovedTemporaries remove_all_temp_dirs() noexcept {
  return live_temporaries().clear(
      [](const LiveTemporaries::Entries& temporaries, const auto& registered) {
        RemovedTemporaries removed;
        for (const auto& [path, kind] : temporaries) {
          // Removed by its owner meanwhile, or by us: either way it is gone.
          const bool gone = !registered(path) || remove_settled(path);
          if (gone && kind == Kind::directory)
            ++removed.temp_dirs;
          if (gone && kind == Kind::folder)
            ++removed.folders;
        }
        return removed;
      });
}

}  // namespace support
