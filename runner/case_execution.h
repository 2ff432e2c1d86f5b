#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runner/case_table.h"
#include "runner/checks.h"

namespace runner {

enum class Verdict { passed, failed, ignored };

// Why a case failed, in the parts it is built from, so that a message quoting a large output is
// never copied again to be shown: the line naming the case and the place, the message, then a
// line break and any notes.
struct FailureText {
  std::string head{};
  std::string message{};
  std::string tail{};
  std::vector<QuotedOutput> outputs{};  // where message quotes the tool's output

  std::array<std::string_view, 3> parts() const { return {head, message, tail}; }
  std::string joined() const;
};

// One run of a case's body; a failing case runs again while retries are left.
struct CaseTry {
  std::string heading{};  // "try N of M:\n" (after a blank line but for the first) when several ran
  std::string output{};   // what the try wrote itself; empty without capture
  FailureText failure{};  // empty for a passing try
  std::vector<std::string> notices{};  // what the try said while it ran, as case_notice() got it
  // With --artifacts, once the try failed: each file it kept besides the copied trees, the
  // script first, spelt from DIR as the user gave it with '/' between names, as a CI job that
  // uploads DIR finds them. With several tries allowed each name carries the try's number, so
  // that no two tries of a case keep a file of the same name.
  std::vector<std::string> artifact_files{};
};

struct CaseResult {
  const CaseEntry* entry = nullptr;
  Verdict verdict = Verdict::passed;
  std::vector<CaseTry> tries{};  // in the order they ran; the verdict is the last one's
  bool captured = false;  // then each failure text was printed after its output, into the capture
  std::chrono::duration<double> elapsed{};  // of every try
  std::size_t tries_allowed = 1;
  // With --artifacts, once a try kept any: the case's folder of them, spelt as their files are.
  std::string case_artifacts_folder{};

  // Passed, but only on a later try.
  bool flaky() const { return verdict == Verdict::passed && tries.size() > 1; }
  // The try the verdict comes from; an ignored case has none.
  const CaseTry* last_try() const { return tries.empty() ? nullptr : &tries.back(); }
  // What the case printed, in order: each try's heading, output and failure text; nothing
  // without capture.
  std::vector<std::string_view> printed() const;
  bool printed_anything() const;
};

// What every case of a run gets while it runs.
struct CaseSettings {
  RunSettings run{};  // what the case reads through run_settings()
  // Where failing tries leave their artifacts, one folder per case (Options::artifacts); made
  // absolute before the first case runs. Empty: nowhere.
  std::filesystem::path artifacts{};
  // artifacts as the user gave it, '/' between names: how the reports spell what is kept there.
  std::string artifacts_as_given{};
  bool capture = true;      // output kept for the report, not written at once
  std::size_t retries = 0;  // a failing case runs again up to this many times
};

// A path as the reports spell it: its text with '/' between names (on Windows too, where a CI
// job's upload and the JUnit readers take either) and no separator at its end.
std::string report_path_text(const std::filesystem::path& path);

// Told of each case_notice(), on the case's own thread.
class CaseNoticeListener {
 public:
  virtual void case_notice(const CaseEntry& entry, std::string_view text) = 0;

 protected:
  ~CaseNoticeListener() = default;
};

// Runs one case on the calling thread and settles its verdict, catching whatever it throws; a
// failing case runs again, up to settings.retries more times, until a try passes.
// While it runs, the case reaches settings and notices through its context (run_settings(),
// case_notice()). What the case writes through case_output(), and its failure text, go into the
// result with capture and straight to standard output without.
CaseResult execute_case(const CaseEntry& entry, const CaseSettings& settings,
                        CaseNoticeListener& notices);

}  // namespace runner
