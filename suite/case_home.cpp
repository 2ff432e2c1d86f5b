/*
 * Keeps a case's temporary home and the record of its run in one Held object, which can outlive
 * the CaseHome that made it. The constructor puts that object in evidence_, and the other methods
 * fill or read it through held(). The destructor passes the list to the runner, where Held answers
 * for the reproduction, the artifacts and the final removal. A home already removed by the case
 * has nothing left to release.
 */
#include "suite/case_home.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "suite/case_artifacts.h"
#include "suite/home_seed.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace new_alarm_intake {

// The home and what was run in it, as the runner settles them after the verdict.
class CaseHome::Held final : public runner::TryEvidence {
 public:
  explicit Held(support::TempDir directory) : directory_(std::move(directory)) {}

  std::optional<runner::Reproduction> reproduction() const override {
    // A case that ends before hold_command() has no command to repeat, so it yields no
    // reproduction.
    if (!run_.command)
      return std::nullopt;
    return reproduction_of(*run_.command);
  }

  runner::Artifacts artifacts(std::string_view message,
                              std::span<const runner::QuotedOutput> outputs) override {
    return gather_artifacts({.home = directory_.directory(),
                             .home_path = home_path_,
                             .at_start = at_start_,
                             .run = run_,
                             .message = message,
                             .outputs = outputs},
                            texts_);
  }

  // Comes after artifacts(), which still reads the open directory.
  void release() override {
    // The path is empty once CaseHome::remove() has succeeded, so a case that ran to its end
    // leaves here.
    if (directory_.path().empty())
      return;
    if (runner::run_settings().keep_failed_home) {
      // Nothing is kept once an interrupt is being handled: it removes every home.
      if (const std::optional<std::filesystem::path> kept = directory_.keep())
        runner::case_notice("kept the temporary home: " +
                            support::printable(support::path_to_text(*kept)));
      return;
    }
    // Only noted, unlike in CaseHome::remove(): the verdict is already in.
    if (const support::Result<void> removed = directory_.remove(); !removed)
      runner::case_output() << "note: the temporary home was left behind: "
                            << support::describe(removed.error()) << '\n';
  }

  // Must stay declared before home_path_, whose initializer reads it.
  support::TempDir directory_;
  // Kept apart from directory_, whose path is gone once it is removed: a run's script still
  // names the home the run had.
  std::filesystem::path home_path_ = directory_.path();
  std::vector<support::TreeEntry> at_start_;
  HomeRun run_;
  ArtifactTexts texts_;
};

CaseHome::CaseHome(runner::SourceLocation where) {
  evidence_.push_back(std::make_unique<Held>(runner::expect_ok(support::TempDir::create(), where)));
}

CaseHome::~CaseHome() {
  runner::leave_evidence(evidence_);
}

// The cast holds because the constructor alone adds to evidence_, and what it adds is a Held.
CaseHome::Held& CaseHome::held() const {
  return static_cast<Held&>(*evidence_.front());
}

const std::filesystem::path& CaseHome::path() const {
  return held().directory_.path();
}

void CaseHome::write(std::vector<support::TreeEntry> entries, runner::SourceLocation where) {
  Held& home = held();
  runner::expect_ok(write_entries(home.directory_.directory(), entries), where);
  // Moved only after write_entries() has read them; entries from several calls add up in order.
  home.at_start_.insert(home.at_start_.end(), std::make_move_iterator(entries.begin()),
                        std::make_move_iterator(entries.end()));
}

void CaseHome::remove(runner::SourceLocation where) {
  runner::expect_ok(held().directory_.remove(), where);
}

void CaseHome::set_tool(std::filesystem::path tool) {
  held().run_.tool = std::move(tool);
}

void CaseHome::hold_command(support::ToolCommand command) {
  HomeRun& run = held().run_;
  run.command = std::move(command);
  // Drops an earlier run's output, so that a command that fails to start is not paired with it.
  run.output.reset();
}

support::ToolOutput& CaseHome::hold_output(support::ToolOutput output) {
  // The reference points into the held run and lasts until the next hold_command() or
  // hold_output().
  return held().run_.output.emplace(std::move(output));
}

}  // namespace new_alarm_intake
