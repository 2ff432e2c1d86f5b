#pragma once

// The report as a JUnit XML document in the dialect GitLab, the GitHub test-report actions and
// Jenkins' JUnit plugin read, each testcase with the file and line of its declaration. It is
// written whole when the run ends.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/report_sink.h"
#include "runner/reporter.h"

namespace runner {

// text fit for XML 1.0 content or an attribute value: invalid UTF-8, U+FFFE and U+FFFF become
// U+FFFD, the controls XML 1.0 forbids (all but tab, LF and CR) are written as \x1b and the like,
// and & < > " ' are escaped.
std::string xml_text(std::string_view text);
// value fit for an attribute: as xml_text, with tab and LF written as references too, which a
// reader would otherwise turn into spaces.
std::string xml_attribute_text(std::string_view value);

// A failure's message attribute: the first line of its message that has text, cut short (on a
// character's boundary) where an annotation would be too long to read.
std::string failure_summary(std::string_view message);

// Where the document goes: a sink (standard output), or a file replaced whole.
struct JunitDestination {
  ReportSink* output = nullptr;
  std::optional<std::filesystem::path> file{};
};

// Whether the document could be written to path, found out before any case runs; a RunnerError
// when it could not.
void check_junit_file(const std::filesystem::path& path);

// A case's notices, the 60-second one too, go into its <system-err>; <system-out> holds only
// what the case printed itself, the failure text being in <failure> already.
class JunitReporter final : public Reporter {
 public:
  JunitReporter(std::string suite_name, JunitDestination destination)
      : suite_name_(std::move(suite_name)), destination_(std::move(destination)) {}

  void run_started(const RunStart& start) override;
  void case_finished(CaseResult result) override { results_.push_back(std::move(result)); }
  void case_running_long(const CaseEntry& entry) override;
  void case_notice(const CaseEntry& entry, std::string_view text) override;
  // Writes the document; a file that cannot be written is a RunnerError.
  void run_finished(const RunEnd& end) override;

 private:
  std::string document(const RunEnd& end) const;

  std::string suite_name_;
  JunitDestination destination_;
  std::optional<std::uint64_t> shuffle_seed_;
  std::chrono::system_clock::time_point started_{};
  std::vector<CaseResult> results_;                  // in completion order
  std::map<const CaseEntry*, std::string> notices_;  // each case's, as lines
};

}  // namespace runner
