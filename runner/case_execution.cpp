#include "runner/case_execution.h"

#include <algorithm>
#include <filesystem>
#include <new>
#include <optional>
#include <sstream>

#include "runner/artifacts.h"
#include "runner/backtrace.h"
#include "runner/capture.h"
#include "runner/checks.h"
#include "runner/interrupts.h"
#include "support/shell_line.h"
#include "support/standard_streams.h"
#include "support/text.h"

namespace runner {
namespace {

// The running case's context, on its own thread.
struct CaseContext {
  const CaseEntry& entry;
  const CaseSettings& settings;
  CaseNoticeListener& notices;
  std::vector<std::string> notices_said{};
  EvidenceList evidence{};  // the latest first
};
// Null while no case runs on this thread. A thread started by a case has its own null pointer, so
// it sees no limits there and its notices go to standard error.
thread_local CaseContext* current_context = nullptr;

// Sets the calling thread's context for as long as the case runs, whatever ends it.
class ContextScope {
 public:
  // Keeps no earlier pointer, unlike CaseOutputScope, so these scopes must not nest on one thread:
  // the inner one's end would leave null for the rest of the outer.
  explicit ContextScope(CaseContext& context) { current_context = &context; }
  ~ContextScope() { current_context = nullptr; }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;
};

struct Failure {
  FailureMessage message{};
  std::string position{};  // file:line:column; empty when unknown
  std::string backtrace{};
  bool from_failing_step = false;  // only then could a backtrace have been taken
};

std::string position_of(std::string_view file, std::size_t line, std::size_t column) {
  if (file.empty())
    return {};
  // Spelt as the JSON and JUnit reports spell it, so one report never names a file two ways.
  return shown_source_path(file) + ":" + std::to_string(line) + ":" + std::to_string(column);
}

// A failure with no failing step to point at is placed at the case's declaration.
Failure failure_of_case(const CaseEntry& entry, std::string message) {
  return {.message = {.text = std::move(message)},
          .position = position_of(entry.source_file, entry.start_line, entry.start_column)};
}

std::optional<Failure> attempt(const CaseEntry& entry) {
  if (entry.run == nullptr)
    return failure_of_case(entry, "the case has no entry function");
  try {
    CaseOutcome outcome = entry.run();
    if (outcome.passed)
      return std::nullopt;
    return failure_of_case(entry, std::move(outcome.failure));
  } catch (CaseFailure& failure) {
    const SourceLocation& where = failure.where();
    return Failure{.message = failure.take_message(),
                   .position = position_of(where.file_name(), where.line(), where.column()),
                   .backtrace = failure.backtrace(),
                   .from_failing_step = true};
  } catch (const std::exception& exception) {
    return failure_of_case(entry, "unexpected exception: " + std::string(exception.what()));
  } catch (...) {
    return failure_of_case(entry, "unexpected exception of a type not derived from std::exception");
  }
}

FailureText failure_text(std::string_view case_name, Failure failure) {
  FailureText text;
  text.head = "thread '" + std::string(case_name) + "' failed";
  if (!failure.position.empty())
    text.head += " at " + failure.position;
  text.head += ":\n";
  text.message = std::move(failure.message.text);
  text.outputs = std::move(failure.message.outputs);
  text.tail = "\n";
  if (!failure.backtrace.empty()) {
    text.tail += "stack backtrace:\n" + failure.backtrace;
  } else if (failure.from_failing_step && backtrace_supported()) {
    text.tail +=
        "note: run with " + std::string(kBacktraceVariable) + "=1 to display a backtrace\n";
  } else if (failure.from_failing_step && backtrace_variable_on()) {
    // Said plainly, so that a set variable is not taken for one that was missed.
    text.tail += "note: " + std::string(kBacktraceVariable) +
                 " is set, but this build cannot capture a backtrace\n";
  }
  return text;
}

// The command that reruns the case's tool comes last, after anything else said about the
// failure. A script kept with the artifacts needs no home of the run's: it is named instead.
void add_reproduction(const std::optional<Reproduction>& reproduction,
                      const std::optional<std::filesystem::path>& script, FailureText& text) {
  if (!reproduction)
    return;
  std::string command = reproduction->command;
  if (script) {
    const std::string path = support::path_to_text(*script);
    command = support::native_shell() == support::Shell::posix_sh
                  ? support::sh_word(path)
                  : "& " + support::powershell_string(path);
  } else if (!reproduction->note.empty()) {
    text.tail += reproduction->note + "\n";
  }
  // The shell named on Windows, where cmd and Git Bash are at hand as often as PowerShell.
  const bool powershell = support::native_shell() == support::Shell::powershell;
  text.tail += (powershell ? "reproduce (PowerShell): " : "reproduce: ") + command + "\n";
}

// A path below the run's artifacts folder as the reports spell it: from the folder as the user
// gave it, '/' between names.
std::string shown_artifact_path(const CaseSettings& settings, const std::filesystem::path& kept) {
  const std::string root = settings.artifacts_as_given.empty()
                               ? report_path_text(settings.artifacts)
                               : settings.artifacts_as_given;
  // A root folder ends in its separator already.
  return root + (root.ends_with('/') ? "" : "/") +
         report_path_text(kept.lexically_relative(settings.artifacts));
}

// name with the try's number before its extension: "stdout-2", "reproduce-2.sh".
std::string numbered(std::string_view name, std::size_t try_number) {
  const std::size_t dot = name.rfind('.');
  const std::size_t stem = dot == std::string_view::npos || dot == 0 ? name.size() : dot;
  return std::string(name.substr(0, stem)) + "-" + std::to_string(try_number) +
         std::string(name.substr(stem));
}

// Said as a notice; when even that cannot be (no memory left for it), nothing more can be done.
void notice_failure(std::string_view what, std::string_view why) noexcept {
  try {
    case_notice(std::string(what) + support::printable(why));
  } catch (...) {  // NOLINT(bugprone-empty-catch): the verdict stands without the notice
  }
}

// Runs step, and says as a notice whatever it throws: what follows the verdict never changes it.
template <typename Step>
void without_escape(std::string_view what, Step&& step) noexcept {
  try {
    std::forward<Step>(step)();
  } catch (const std::bad_alloc&) {
    notice_failure(what, "out of memory");
  } catch (const std::exception& error) {
    notice_failure(what, error.what());
  } catch (...) {
    notice_failure(what, "an exception of a type not derived from std::exception");
  }
}

// Writes a failed try's artifacts from the evidence it left, and notes in attempt where they
// went, each quote of the tool's output the file that keeps all of it; what cannot be kept is
// said as the try's notice, and the verdict stays. Returns the script's path when they were
// written.
std::optional<std::filesystem::path> keep_artifacts(TryEvidence& evidence,
                                                    const CaseSettings& settings,
                                                    CaseArtifactsFolder& folder,
                                                    std::size_t try_number, CaseTry& attempt) {
  std::optional<std::filesystem::path> script_path;
  without_escape("cannot keep the artifacts: ", [&] {
    Artifacts artifacts = evidence.artifacts(attempt.failure.message, attempt.failure.outputs);
    // Jenkins' attachments plugin keeps one file of each name in a test.
    const bool several_tries = settings.retries > 0;
    if (several_tries) {
      for (auto& [name, bytes] : artifacts.files)
        name = numbered(name, try_number);
      if (!artifacts.script.empty())
        artifacts.script = numbered(artifacts.script, try_number);
    }
    std::vector<std::string> notes;
    std::vector<std::string> written;
    const support::Result<std::filesystem::path> kept =
        folder.write(try_number, artifacts, written, notes);
    for (const std::string& note : notes)
      case_notice("artifacts: " + note);
    if (!kept) {
      case_notice("cannot keep the artifacts: " + support::describe(kept.error()));
      return;
    }
    const std::filesystem::path script = support::path_from_text(artifacts.script);
    for (const std::string& path : written) {
      const std::filesystem::path file = support::path_from_text(path);
      const std::string shown = shown_artifact_path(settings, file);
      for (QuotedOutput& output : attempt.failure.outputs)
        if (file.filename() == support::path_from_text(several_tries
                                                           ? numbered(output.stream, try_number)
                                                           : output.stream))
          output.kept_file = shown;
      // The script first: GitLab links only a test case's first attachment.
      if (!script.empty() && file.filename() == script)
        attempt.artifact_files.insert(attempt.artifact_files.begin(), shown);
      else
        attempt.artifact_files.push_back(shown);
    }
    if (!script.empty())
      script_path = kept.value() / script;
  });
  return script_path;
}

// After the verdict: a failed try's reproduce line and artifacts, taken from the latest evidence
// while what it holds is still there.
void explain_failure(const EvidenceList& evidence, const CaseSettings& settings,
                     CaseArtifactsFolder* folder, std::size_t try_number, CaseTry& attempt) {
  if (evidence.empty())
    return;
  TryEvidence& latest = *evidence.front();
  std::optional<std::filesystem::path> script;
  if (folder != nullptr)
    script = keep_artifacts(latest, settings, *folder, try_number, attempt);
  without_escape("cannot say how to reproduce the failure: ",
                 [&] { add_reproduction(latest.reproduction(), script, attempt.failure); });
}

// Every piece of evidence is released, and destroyed, whatever one of them throws.
void release(EvidenceList& evidence) noexcept {
  for (; !evidence.empty(); evidence.pop_front())
    without_escape("cannot release what the try held: ", [&] { evidence.front()->release(); });
}

// Settles the verdict and the failure text that explains it (empty for a pass).
Verdict settle(const CaseEntry& entry, std::optional<Failure> failure, FailureText& text) {
  if (failure) {
    const bool has_expected_text =
        failure->message.text.find(entry.expected_message) != std::string::npos;
    text = failure_text(entry.name, std::move(*failure));
    if (entry.expected_failure == ExpectedFailure::no)
      return Verdict::failed;
    if (entry.expected_failure == ExpectedFailure::yes_with_message && !has_expected_text) {
      text.tail += "note: the failure message does not contain the expected text '" +
                   std::string(entry.expected_message) + "'\n";
      return Verdict::failed;
    }
    return Verdict::passed;
  }
  if (entry.expected_failure == ExpectedFailure::no)
    return Verdict::passed;
  text = failure_text(
      entry.name, failure_of_case(entry, "the case returned normally, but was expected to fail"));
  return Verdict::failed;
}

// A blank line before each but the first sets the tries apart.
std::string try_heading(std::size_t number, std::size_t allowed) {
  return std::string(number > 1 ? "\n" : "") + "try " + std::to_string(number) + " of " +
         std::to_string(allowed) + ":\n";
}

struct TryRun {
  Verdict verdict = Verdict::passed;
  CaseTry attempt{};
  std::chrono::duration<double> elapsed{};
};

TryRun execute_once(const CaseEntry& entry, const CaseSettings& settings,
                    CaseNoticeListener& notices, CaseArtifactsFolder* artifacts,
                    std::size_t try_number) {
  const bool capture = settings.capture;
  CaseContext context{.entry = entry, .settings = settings, .notices = notices};
  const ContextScope context_scope(context);
  std::ostringstream captured;
  StandardOutputStream direct;
  std::ostream& out = capture ? static_cast<std::ostream&>(captured) : direct;
  TryRun run;
  CaseTry& ran = run.attempt;
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration explaining{};
  {
    const CaseOutputScope scope(out);
    run.verdict = settle(entry, attempt(entry), ran.failure);
    if (run.verdict == Verdict::failed) {
      // The case's own time leaves out what the runner does for its failure.
      const auto explained = std::chrono::steady_clock::now();
      explain_failure(context.evidence, settings, artifacts, try_number, ran);
      explaining = std::chrono::steady_clock::now() - explained;
    }
    release(context.evidence);
  }
  run.elapsed = std::chrono::steady_clock::now() - started - explaining;
  if (!capture)
    for (const std::string_view part : ran.failure.parts())
      direct.write(part.data(), static_cast<std::streamsize>(part.size()));
  ran.output = std::move(captured).str();
  ran.notices = std::move(context.notices_said);
  return run;
}

}  // namespace

const RunSettings& run_settings() {
  static const RunSettings kDefaults;
  return current_context != nullptr ? current_context->settings.run : kDefaults;
}

void leave_evidence(EvidenceList& evidence) noexcept {
  if (current_context != nullptr) {
    current_context->evidence.splice(current_context->evidence.begin(), evidence);
    return;
  }
  release(evidence);
}

void case_notice(std::string_view text) {
  if (current_context != nullptr) {
    current_context->notices_said.emplace_back(text);
    current_context->notices.case_notice(current_context->entry, text);
    return;
  }
  // Outside a case no report is listening; standard error keeps any report whole.
  support::write_standard_stream(support::StandardStream::error,
                                 "test ?: " + std::string(text) + "\n");
}

std::string report_path_text(const std::filesystem::path& path) {
  std::string text = support::path_to_text(path);
  if constexpr (std::filesystem::path::preferred_separator == '\\')
    std::ranges::replace(text, '\\', '/');
  while (text.size() > 1 && text.ends_with('/') && !text.ends_with(":/"))
    text.pop_back();
  return text;
}

std::string FailureText::joined() const {
  std::string text;
  text.reserve(head.size() + message.size() + tail.size());
  for (const std::string_view part : parts())
    text += part;
  return text;
}

std::vector<std::string_view> CaseResult::printed() const {
  if (!captured)
    return {};
  std::vector<std::string_view> parts;
  for (const CaseTry& attempt : tries) {
    parts.insert(parts.end(), {attempt.heading, attempt.output, attempt.failure.head,
                               attempt.failure.message, attempt.failure.tail});
  }
  return parts;
}

bool CaseResult::printed_anything() const {
  return std::ranges::any_of(printed(), [](std::string_view part) { return !part.empty(); });
}

CaseResult execute_case(const CaseEntry& entry, const CaseSettings& settings,
                        CaseNoticeListener& notices) {
  const std::size_t allowed = settings.retries + 1;
  std::optional<CaseArtifactsFolder> artifacts_folder;
  if (!settings.artifacts.empty())
    artifacts_folder.emplace(settings.artifacts / support::path_from_text(entry.name), allowed > 1);
  CaseArtifactsFolder* const artifacts = artifacts_folder ? &*artifacts_folder : nullptr;
  CaseResult result{.entry = &entry, .captured = settings.capture, .tries_allowed = allowed};
  // An interrupt stops the retries too: nothing new starts once it is being handled.
  do {
    TryRun run = execute_once(entry, settings, notices, artifacts, result.tries.size() + 1);
    result.verdict = run.verdict;
    result.elapsed += run.elapsed;
    result.tries.push_back(std::move(run.attempt));
  } while (result.verdict == Verdict::failed && result.tries.size() < allowed && !interrupted());
  if (result.tries.size() > 1)
    for (std::size_t i = 0; i < result.tries.size(); ++i)
      result.tries[i].heading = try_heading(i + 1, allowed);
  if (std::ranges::any_of(result.tries,
                          [](const CaseTry& attempt) { return !attempt.artifact_files.empty(); }))
    result.case_artifacts_folder = shown_artifact_path(settings, artifacts_folder->path());
  return result;
}

}  // namespace runner
