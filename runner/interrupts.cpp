#include "runner/interrupts.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/standard_streams.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace runner {
namespace {

enum class Phase { running, interrupted, exiting };

// Never destroyed: an interrupt may come while static objects are being destroyed.
struct InterruptState {
  std::mutex phase_mutex;
  Phase phase = Phase::running;
  // A piece of the report is being written: the interrupt's line waits for it to end.
  std::mutex report_mutex;
  std::condition_variable report_idle;
  bool writing = false;
  std::atomic<bool> reporting_closed{false};
};

InterruptState& state() {
  static auto* const instance = new InterruptState;
  return *instance;
}

// Waits for a piece of the report being written to end, then lets none through. A report
// stuck on a full pipe nobody reads holds the clean-up back only this long.
constexpr std::chrono::seconds kReportPatience{1};

}  // namespace

bool interrupted() {
  return state().reporting_closed.load();
}

bool report_unless_interrupted(const std::function<void()>& write) {
  InterruptState& shared = state();
  {
    std::unique_lock lock(shared.report_mutex);
    shared.report_idle.wait(lock, [&] { return !shared.writing; });
    if (shared.reporting_closed.load())
      return false;
    shared.writing = true;
  }
  struct Done {
    InterruptState& shared;
    ~Done() {
      {
        const std::lock_guard lock(shared.report_mutex);
        shared.writing = false;
      }
      shared.report_idle.notify_all();
    }
  } const done{shared};
  write();
  return true;
}

void end_interrupt_handling() {
  // What a tool left that cannot be told to its run goes with the suite, at the latest.
  support::stop_orphans();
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
    InterruptState& shared = state();
    std::unique_lock lock(shared.report_mutex);
    shared.reporting_closed = true;
    shared.report_idle.wait_for(lock, kReportPatience, [&] { return !shared.writing; });
  }
  try {
    support::close_temp_dirs();
    const std::size_t tools = support::stop_all_runs();
    support::stop_orphans();
    const support::RemovedTemporaries removed = support::remove_all_temp_dirs();
    // The only folders made under a temporary name are artifacts being written, which take the
    // earlier folder's place only once whole.
    const std::string artifacts =
        removed.folders == 0 ? std::string()
                             : ", and " +
                                   support::counted(removed.folders, "unfinished artifacts folder",
                                                    "unfinished artifacts folders") +
                                   ", so the earlier artifacts stay whole";
    const std::string line = "interrupted by " + std::string(what) + "; stopped " +
                             support::counted(tools, "tool", "tools") + " and removed " +
                             support::counted(removed.temp_dirs, "home", "homes") + artifacts +
                             "\n";
    // One write, so that nothing else is mixed into the line.
    (void)support::write_standard_stream(support::StandardStream::error, line);
  } catch (...) {
    // Out of memory for the line: the clean-up itself is done.
  }
}

}  // namespace runner
