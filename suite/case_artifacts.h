#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runner/case_runner.h"
#include "support/directory.h"
#include "support/process.h"

namespace new_alarm_intake {

// kivo's run in a case's home: the command, the tool it starts, and what it left once it ran.
struct HomeRun {
  std::optional<support::ToolCommand> command{};
  std::filesystem::path tool{};
  std::optional<support::ToolOutput> output{};
};

// The line that reruns kivo by hand as the case ran it, for the case's failure; none when the
// folder the case runs in cannot be told.
std::optional<runner::Reproduction> reproduction_of(const support::ToolCommand& command);

// What a failed try's artifacts are taken from.
struct ArtifactSources {
  const support::Directory& home;
  const std::filesystem::path& home_path;
  // What the case wrote into the home before kivo started.
  std::span<const support::TreeEntry> at_start;
  const HomeRun& run;
  // The try's failure message and where it quotes kivo's output, which it may have taken over.
  std::string_view message;
  std::span<const runner::QuotedOutput> outputs;
};

// The texts the artifacts are made of besides what they are taken from, kept until written.
struct ArtifactTexts {
  std::string command{};
  std::string script{};
};

// What a failed try keeps with --artifacts: a copy of the home as kivo left it (home/) and as
// it was when kivo started (home-at-start/), kivo's output as it came, the body, the command,
// and a script that reruns it on another desk from home-at-start/. What cannot be had is left
// out and said in a notice.
runner::Artifacts gather_artifacts(const ArtifactSources& sources, ArtifactTexts& texts);

}  // namespace new_alarm_intake
