#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "runner/interrupts.h"
#include "runner/scheduler.h"

namespace runner {

struct RunStart {
  std::size_t case_count = 0;
  std::optional<std::uint64_t> shuffle_seed{};  // set when the cases were shuffled
};

struct RunEnd {
  std::chrono::duration<double> elapsed{};
  std::size_t filtered_out = 0;
};

// Told of a whole run: its start, each case's events, its end.
class RunObserver : public ScheduleObserver {
 public:
  virtual void run_started(const RunStart& start) = 0;
  virtual void run_finished(const RunEnd& end) = 0;

 protected:
  ~RunObserver() = default;
};

// Passes each event to every observer in turn (a console report and a JUnit file, say), and
// keeps the tally the exit status follows. Once an interrupt is being handled, no event goes
// further: the interrupt's line is the last thing the run says.
class RunObservers final : public RunObserver {
 public:
  explicit RunObservers(std::vector<RunObserver*> observers) : observers_(std::move(observers)) {}

  void run_started(const RunStart& start) override {
    report_unless_interrupted([&] {
      for (RunObserver* observer : observers_) {
        observer->run_started(start);
      }
    });
  }
  void case_started(const CaseEntry& entry) override {
    report_unless_interrupted([&] {
      for (RunObserver* observer : observers_) {
        observer->case_started(entry);
      }
    });
  }
  void case_finished(CaseResult result) override {
    failed_ = failed_ || result.verdict == Verdict::failed;
    report_unless_interrupted([&] {
      for (std::size_t i = 0; i < observers_.size(); ++i) {
        observers_[i]->case_finished(i + 1 == observers_.size() ? std::move(result) : result);
      }
    });
  }
  void case_running_long(const CaseEntry& entry) override {
    report_unless_interrupted([&] {
      for (RunObserver* observer : observers_) {
        observer->case_running_long(entry);
      }
    });
  }
  void run_finished(const RunEnd& end) override {
    report_unless_interrupted([&] {
      for (RunObserver* observer : observers_) {
        observer->run_finished(end);
      }
    });
  }

  bool any_failed() const { return failed_; }

 private:
  std::vector<RunObserver*> observers_;
  bool failed_ = false;
};

}  // namespace runner
