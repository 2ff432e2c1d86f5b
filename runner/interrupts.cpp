#include "runner/interrupts.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/standard_streams.h"
#include "support/temp_dir.h"

namespace runner {
namespace {

enum class Phase { running, interrupted, exiting };

// Never destroyed: an interrupt may come while static objects are being destroyed.
struct InterruptState {
  std::mutex phase_mutex;
  Phase phase = Phase::running;
  // Held while a piece of the report is written, so that the interrupt's line comes after it.
  std::timed_mutex report_mutex;
  std::atomic<bool> reporting_closed{false};
};

InterruptState& state() {
  static auto* const instance = new InterruptState;
  return *instance;
}

std::string counted(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Waits for a piece of the report being written to end, then lets none through. A report
// stuck on a full pipe nobody reads holds the clean-up back only this long.
constexpr std::chrono::seconds kReportPatience{1};

}  // namespace

bool interrupted() {
  return state().reporting_closed.load();
}

bool report_unless_interrupted(const std::function<void()>& write) {
  const std::lock_guard lock(state().report_mutex);
  if (state().reporting_closed.load())
    return false;
  write();
  return true;
}

void end_interrupt_handling() {
  {
    const std::lock_guard lock(state().phase_mutex);
    if (state().phase != Phase::interrupted) {
      state().phase = Phase::exiting;
      return;
    }
  }
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(1));
}

void clean_up_after_interrupt(std::string_view what) noexcept {
  {
    const std::lock_guard lock(state().phase_mutex);
    if (state().phase == Phase::exiting)
      return;
    state().phase = Phase::interrupted;
  }
  {
    std::unique_lock report(state().report_mutex, std::defer_lock);
    (void)report.try_lock_for(kReportPatience);
    state().reporting_closed = true;
  }
  try {
    support::close_temp_dirs();
    const std::size_t tools = support::stop_all_runs();
    const std::size_t homes = support::remove_all_temp_dirs();
    const std::string line = "interrupted by " + std::string(what) + "; stopped " +
                             counted(tools, "tool", "tools") + " and removed " +
                             counted(homes, "home", "homes") + "\n";
    // One write, so that nothing else is mixed into the line.
    (void)support::write_standard_stream(support::StandardStream::error, line);
  } catch (...) {
    // Out of memory for the line: the clean-up itself is done.
  }
}

}  // namespace runner
