#pragma once

#include <chrono>
#include <cstddef>
#include <span>

#include "runner/case_execution.h"
#include "runner/case_table.h"
#include "runner/run_plan.h"

namespace runner {

struct ScheduledCase {
  const CaseEntry* entry = nullptr;
  bool ignored = false;
};

// Told of each event on the thread that runs the schedule, and of each case's notices on the
// case's own thread.
class ScheduleObserver : public CaseNoticeListener {
 public:
  virtual void case_started(const CaseEntry& entry) = 0;
  virtual void case_finished(CaseResult result) = 0;
  // Once per case still running long_running_after after its start, when threads > 1.
  virtual void case_running_long(const CaseEntry& entry) = 0;

 protected:
  ~ScheduleObserver() = default;
};

// How long a case may run before the report says so, when several run at once.
inline constexpr std::chrono::seconds kLongRunningNotice{60};

// Starts the cases in order, each on a new thread named after it with plan.case_settings, at
// most plan.threads at once, and reports each as it finishes; an ignored case finishes at once
// without a thread. An exception (the observer's, or a thread that cannot start) stops the
// schedule: no case starts after it, the running ones are waited for, and it propagates. With
// plan.fail_fast, a failure stops the schedule the same way, the running cases still reported.
// Returns how many cases were never started.
std::size_t run_schedule(
    std::span<const ScheduledCase> cases, const RunPlan& plan, ScheduleObserver& observer,
    std::chrono::steady_clock::duration long_running_after = kLongRunningNotice);

}  // namespace runner
