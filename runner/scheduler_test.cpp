/*
 * Runs small cases through run_schedule and compares the calls its observer gets, mostly kept as
 * strings such as "started slow", with the full expected sequence. The cases sleep, return at
 * once, fail or send a notice, so a test picks the timing it needs. With two threads the expected
 * order rests on the slow case's sleep outlasting the case beside it; with one thread the schedule
 * itself fixes the order.
 */
#include "runner/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runner/checks.h"

namespace runner {
namespace {

using namespace std::chrono_literals;

CaseOutcome sleep_600ms() {
  std::this_thread::sleep_for(600ms);
  return {};
}

CaseOutcome return_at_once() {
  return {};
}

CaseOutcome fail_at_once() {
  return {.passed = false, .failure = "broken"};
}

constexpr CaseEntry kSlow{.name = "slow", .run = &sleep_600ms};
constexpr CaseEntry kFailing{.name = "failing", .run = &fail_at_once};
constexpr CaseEntry kQuick{.name = "quick", .run = &return_at_once};

// Says what its context gave it.
CaseOutcome notice_settings() {
  const auto& limit = run_settings().limits.time_limit;
  // to_string gives "2.500000" for 2.5, and the first three characters keep "2.5".
  case_notice("limit " + (limit ? std::to_string(limit->count()).substr(0, 3) : "none") +
              (run_settings().keep_failed_home ? ", keep home" : ""));
  return {};
}
constexpr CaseEntry kNoticing{.name = "noticing", .run = &notice_settings};

// The vector has no lock: notices arrive on the case's own thread, but the one case that sends
// them runs alone, while the scheduling thread waits for its completion. Notices from cases
// running side by side would need one.
class RecordingObserver final : public ScheduleObserver {
 public:
  void case_started(const CaseEntry& entry) override { record("started", entry); }
  void case_finished(CaseResult result) override { record("finished", *result.entry); }
  void case_running_long(const CaseEntry& entry) override { record("long", entry); }
  void case_notice(const CaseEntry& entry, std::string_view text) override {
    record("notice", entry);
    events.back() += ": " + std::string(text);
  }

  std::vector<std::string> events;

 private:
  void record(std::string_view event, const CaseEntry& entry) {
    events.push_back(std::string(event) + " " + std::string(entry.name));
  }
};

TEST(RunSchedule, NoticesLongCasesOnlyWhenSeveralRunAtOnce) {
  const ScheduledCase cases[] = {{.entry = &kSlow}, {.entry = &kQuick}};
  const struct {
    std::size_t threads;
    std::vector<std::string> events;
  } rows[] = {
      {2, {"started slow", "started quick", "finished quick", "long slow", "finished slow"}},
      {1, {"started slow", "finished slow", "started quick", "finished quick"}},
  };
  for (const auto& [threads, events] : rows) {
    RecordingObserver observer;
    // The 200 ms limit falls between the quick return and the 600 ms sleep. With two threads the
    // wait for completions times out at about 200 ms and the next pass reports slow; with one,
    // slow outlasts the limit too, but long cases are not watched.
    run_schedule(cases, {.threads = threads}, observer, 200ms);
    EXPECT_EQ(observer.events, events) << "threads: " << threads;
  }
}

TEST(RunSchedule, FailFastStartsNothingAfterAFailureButReportsTheRunningCases) {
  const ScheduledCase cases[] = {
      {.entry = &kSlow}, {.entry = &kFailing}, {.entry = &kQuick}, {.entry = &kQuick}};
  const struct {
    std::size_t threads;
    bool fail_fast;
    std::vector<std::string> events;
    std::size_t not_started;
  } rows[] = {
      {2, true, {"started slow", "started failing", "finished failing", "finished slow"}, 2},
      {1, true, {"started slow", "finished slow", "started failing", "finished failing"}, 2},
      {1,
       false,
       {"started slow", "finished slow", "started failing", "finished failing", "started quick",
        "finished quick", "started quick", "finished quick"},
       0},
  };
  for (const auto& [threads, fail_fast, events, not_started] : rows) {
    RecordingObserver observer;
    // With two threads, slow and failing have both started when the failure is taken, so the
    // schedule's end moves to 2 and 4 - 2 = 2 cases are never started. Without fail_fast the end
    // stays at 4, which gives 0. The default limit of 60 seconds keeps "long" events out.
    EXPECT_EQ(run_schedule(cases, {.threads = threads, .fail_fast = fail_fast}, observer),
              not_started)
        << "threads: " << threads;
    EXPECT_EQ(observer.events, events) << "threads: " << threads;
  }
}

class FailingObserver final : public ScheduleObserver {
 public:
  void case_started(const CaseEntry& entry) override { started.push_back(entry.name); }
  void case_finished(CaseResult) override { throw std::runtime_error("report lost"); }
  void case_running_long(const CaseEntry&) override {}
  void case_notice(const CaseEntry&, std::string_view) override {}

  std::vector<std::string_view> started;
};

TEST(RunSchedule, GivesEachCaseItsSettingsAndPassesItsNoticesOn) {
  const ScheduledCase cases[] = {{.entry = &kNoticing}};
  const struct {
    CaseSettings settings;
    std::string notice;
  } rows[] = {
      {{.run = {.limits = {.time_limit = std::chrono::duration<double>(2.5)},
                .keep_failed_home = true}},
       "notice noticing: limit 2.5, keep home"},
      {{}, "notice noticing: limit none"},
  };
  for (const auto& [settings, notice] : rows) {
    RecordingObserver observer;
    run_schedule(cases, {.threads = 1, .case_settings = settings}, observer);
    EXPECT_EQ(observer.events,
              (std::vector<std::string>{"started noticing", notice, "finished noticing"}));
  }
  // Outside a case there is no context to read.
  EXPECT_EQ(run_settings(), RunSettings{});
}

TEST(RunSchedule, StopsStartingCasesOnceTheObserverFails) {
  const ScheduledCase cases[] = {{.entry = &kQuick}, {.entry = &kSlow}};
  FailingObserver observer;
  // The exception from quick's case_finished leaves run_schedule before its loop comes round to
  // start slow. One thread matters here: with two, both cases would start before any completion
  // was taken.
  EXPECT_THROW(run_schedule(cases, {.threads = 1}, observer), std::runtime_error);
  EXPECT_EQ(observer.started, std::vector<std::string_view>{"quick"});
}

}  // namespace
}  // namespace runner
