#pragma once

// The runs an interrupt must stop: one registry for every platform, each saying how its runs
// are stopped.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace support::detail {

// Stop supplies
//   static void one(const Run&) noexcept: stops a run that starts after stopping began;
//   static void all(const std::map<std::uint64_t, Run>&) noexcept: stops every live run.
template <typename Run, typename Stop>
class LiveRuns {
 public:
  // Keeps a run in the registry from construction until end() or destruction.
  class Registration {
   public:
    Registration(LiveRuns& runs, Run run) : runs_(runs), id_(runs.add(std::move(run))) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { end(); }
    void end() noexcept {
      if (id_ != 0)
        runs_.remove(std::exchange(id_, 0));
    }

   private:
    LiveRuns& runs_;
    std::uint64_t id_;
  };

  // Returns how many runs were stopped; every later run is stopped as it registers, until
  // allow_again().
  std::size_t stop_all() noexcept {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    Stop::all(runs_);
    return runs_.size();
  }

  void allow_again() {
    const std::lock_guard lock(mutex_);
    stopping_ = false;
  }

 private:
  std::uint64_t add(Run run) {
    const std::lock_guard lock(mutex_);
    if (stopping_)
      Stop::one(run);
    runs_.emplace(++last_id_, std::move(run));
    return last_id_;
  }

  void remove(std::uint64_t id) noexcept {
    const std::lock_guard lock(mutex_);
    runs_.erase(id);
  }

  std::mutex mutex_;
  std::map<std::uint64_t, Run> runs_;
  std::uint64_t last_id_ = 0;
  bool stopping_ = false;
};

}  // namespace support::detail
