#include "runner/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "runner/interrupts.h"
#include "runner/runner_error.h"
#include "runner/thread_name.h"

namespace runner {
namespace {

using Clock = std::chrono::steady_clock;

struct Completion {
  std::size_t position = 0;  // in the schedule
  CaseResult result;
};

// Where case threads leave their results for the scheduling thread.
class CompletionQueue {
 public:
  void push(Completion completion) {
    {
      const std::lock_guard lock(mutex_);
      completions_.push_back(std::move(completion));
    }
    ready_.notify_one();
  }

  // Waits for at least one completion, or until the deadline; takes all that are there.
  std::vector<Completion> take(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    const auto any = [this] { return !completions_.empty(); };
    if (deadline)
      ready_.wait_until(lock, *deadline, any);
    else
      ready_.wait(lock, any);
    return std::exchange(completions_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Completion> completions_;
};

struct RunningCase {
  Clock::time_point started;
  bool reported_long = false;
  std::jthread thread;
};

}  // namespace

std::size_t run_schedule(std::span<const ScheduledCase> cases, const RunPlan& plan,
                         ScheduleObserver& observer,
                         std::chrono::steady_clock::duration long_running_after) {
  // Declared first so that it outlives the threads that push into it.
  CompletionQueue queue;
  std::map<std::size_t, RunningCase> running;
  const std::size_t thread_limit = std::max<std::size_t>(plan.threads, 1);
  const bool watch_long_running = thread_limit > 1;

  const auto start = [&](std::size_t position) {
    const CaseEntry& entry = *cases[position].entry;
    RunningCase& slot = running[position];
    slot.started = Clock::now();
    try {
      slot.thread = std::jthread([&queue, &entry, &plan, &observer, position] {
        name_current_thread(entry.name);
        queue.push(
            {.position = position, .result = execute_case(entry, plan.case_settings, observer)});
      });
    } catch (const std::system_error& error) {
      running.erase(position);
      throw RunnerError("cannot start a thread for case '" + std::string(entry.name) +
                        "': " + error.code().message());
    }
  };

  // Reports the cases past the limit; returns when the next one will be, if any is running.
  const auto report_long_running = [&] {
    std::optional<Clock::time_point> next_deadline;
    const auto now = Clock::now();
    for (auto& [position, slot] : running) {
      if (slot.reported_long)
        continue;
      const auto deadline = slot.started + long_running_after;
      if (deadline <= now) {
        slot.reported_long = true;
        observer.case_running_long(*cases[position].entry);
      } else if (!next_deadline || deadline < *next_deadline) {
        next_deadline = deadline;
      }
    }
    return next_deadline;
  };

  std::size_t next = 0;
  std::size_t end = cases.size();  // moves to next when fail_fast stops the schedule
  const auto note_verdict = [&](Verdict verdict) {
    if (plan.fail_fast && verdict == Verdict::failed)
      end = next;
  };
  while (next < end || !running.empty()) {
    if (interrupted())
      end = next;  // no case starts once an interrupt is being handled
    while (next < end && running.size() < thread_limit) {
      const ScheduledCase& scheduled = cases[next];
      observer.case_started(*scheduled.entry);
      if (scheduled.ignored)
        observer.case_finished({.entry = scheduled.entry, .verdict = Verdict::ignored});
      else
        start(next);
      ++next;
    }
    if (running.empty())
      continue;
    const auto deadline =
        watch_long_running ? report_long_running() : std::optional<Clock::time_point>();
    for (Completion& completion : queue.take(deadline)) {
      running.erase(completion.position);  // joins the case's thread, which is ending
      note_verdict(completion.result.verdict);
      observer.case_finished(std::move(completion.result));
    }
  }
  return cases.size() - end;
}

}  // namespace runner
