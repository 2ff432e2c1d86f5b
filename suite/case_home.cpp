#include "suite/case_home.h"

#include <filesystem>
#include <optional>
#include <ostream>
#include <utility>

#include "suite/case_artifacts.h"
#include "support/text.h"

namespace new_alarm_intake {

CaseHome::CaseHome(runner::SourceLocation where)
    : directory_(runner::expect_ok(support::TempDir::create(), where)) {}

CaseHome::~CaseHome() {
  if (directory_.path().empty())
    return;
  if (run_ && !runner::run_settings().artifacts.empty())
    offer_artifacts(directory(), path(), run_->command, run_->output);
  if (runner::run_settings().keep_failed_home) {
    // Nothing is kept once an interrupt is being handled: it removes every home.
    if (const std::optional<std::filesystem::path> kept = directory_.keep())
      runner::case_notice("kept the temporary home: " +
                          support::printable(support::path_to_text(*kept)));
    return;
  }
  if (const support::Result<void> removed = directory_.remove(); !removed)
    runner::case_output() << "note: the temporary home was left behind: "
                          << support::describe(removed.error()) << '\n';
}

support::ToolOutput& CaseHome::hold_run(support::ToolCommand command, support::ToolOutput output) {
  return run_.emplace(HeldRun{std::move(command), std::move(output)}).output;
}

void CaseHome::remove(runner::SourceLocation where) {
  runner::expect_ok(directory_.remove(), where);
}

}  // namespace new_alarm_intake
