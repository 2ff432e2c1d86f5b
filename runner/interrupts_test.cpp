#include "runner/interrupts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "runner/checks.h"
#include "runner/reporter.h"
#include "runner/scheduler.h"

namespace runner {
namespace {

class RecordingRun final : public Reporter {
 public:
  void run_started(const RunStart&) override { events.emplace_back("run started"); }
  void case_started(const CaseEntry& entry) override {
    events.push_back("started " + std::string(entry.name));
  }
  void case_finished(CaseResult result) override {
    events.push_back("finished " + std::string(result.entry->name));
  }
  void case_notice(const CaseEntry& entry, std::string_view) override {
    events.push_back("notice " + std::string(entry.name));
  }
  void run_finished(const RunEnd&) override { events.emplace_back("run finished"); }

  std::vector<std::string> events;
};

CaseOutcome interrupt_now() {
  clean_up_after_interrupt("a test");
  case_notice("said after the interrupt");
  return {.passed = false, .failure = "stopped"};
}

CaseOutcome pass() {
  return {};
}

constexpr CaseEntry kInterrupted{.name = "interrupted", .run = &interrupt_now};
constexpr CaseEntry kLater{.name = "later", .run = &pass};

// Runs a case that is interrupted and one after it; 0 when only what came before the
// interrupt was reported.
int run_interrupted_schedule() {
  auto owned = std::make_unique<RecordingRun>();
  const RecordingRun& recording = *owned;
  std::vector<std::unique_ptr<Reporter>> reporters;
  reporters.push_back(std::move(owned));
  ReporterFanOut observers(std::move(reporters));
  const ScheduledCase cases[] = {{.entry = &kInterrupted}, {.entry = &kLater}};
  observers.run_started({.case_count = 2});
  run_schedule(cases, {.threads = 1}, observers);
  observers.run_finished({});
  const std::vector<std::string> expected{"run started", "started interrupted"};
  return recording.events == expected ? 0 : 1;
}

// Once the interrupt is handled, its line is the last word: the stopped case's notice and
// result, later cases and the summary are never reported. It lasts for the process, so it runs in a
// child.
TEST(Interrupt, NoCaseStartsAndNothingIsReportedAfterIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The schedule has ended its threads by the time the child exits.
  EXPECT_EXIT(std::exit(run_interrupted_schedule()),  // NOLINT(concurrency-mt-unsafe)
              ::testing::ExitedWithCode(0),
              "^interrupted by a test; stopped 0 tools and removed 0 homes\n$");
}

}  // namespace
}  // namespace runner
