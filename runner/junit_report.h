#pragma once

// The report as a JUnit XML document in the Ant schema, which Jenkins, GitLab and the GitHub
// test-report actions read. It is written whole when the run ends.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/report.h"
#include "runner/run_observer.h"

namespace runner {

// text fit for XML 1.0 content or an attribute value: invalid UTF-8 and the characters XML 1.0
// forbids (controls but tab, LF and CR; U+FFFE, U+FFFF) become U+FFFD, and & < > " ' are
// escaped.
std::string xml_text(std::string_view text);

// Where the document goes: standard output, or a file replaced whole.
struct JunitDestination {
  ReportOutput* output = nullptr;
  std::optional<std::filesystem::path> file{};
};

// Whether the document could be written to path, found out before any case runs; a RunnerError
// when it could not.
void check_junit_file(const std::filesystem::path& path);

class JunitReport final : public RunObserver {
 public:
  JunitReport(std::string suite_name, JunitDestination destination)
      : suite_name_(std::move(suite_name)), destination_(std::move(destination)) {}

  void run_started(const RunStart& start) override;
  void case_started(const CaseEntry&) override {}
  void case_finished(CaseResult result) override { results_.push_back(std::move(result)); }
  void case_running_long(const CaseEntry&) override {}
  // Writes the document; a file that cannot be written is a RunnerError.
  void run_finished(const RunEnd& end) override;

 private:
  std::string document(const RunEnd& end) const;

  std::string suite_name_;
  JunitDestination destination_;
  std::optional<std::uint64_t> shuffle_seed_;
  std::chrono::system_clock::time_point started_{};
  std::vector<CaseResult> results_;  // in completion order
};

}  // namespace runner
