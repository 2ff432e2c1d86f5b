#include "runner/case_runner.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "runner/artifacts.h"
#include "runner/case_order.h"
#include "runner/interrupts.h"
#include "runner/junit_reporter.h"
#include "runner/options.h"
#include "runner/report_sink.h"
#include "runner/reporter.h"
#include "runner/reporter_factory.h"
#include "runner/run_plan.h"
#include "runner/runner_error.h"
#include "runner/scheduler.h"
#include "runner/selection.h"
#include "runner/terminal.h"
#include "support/arguments.h"
#include "support/process.h"
#include "support/standard_streams.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace runner {
namespace {

constexpr int kFailureStatus = 101;

[[noreturn]] void exit_with_error(std::string_view reason) {
  // Values from the command line or environment may hold line ends or escape sequences.
  end_interrupt_handling();
  const std::string line = "error: " + support::printable(reason) + "\n";
  support::write_standard_stream(support::StandardStream::error, line);
  // No case runs any more, or none has started yet.
  std::exit(kFailureStatus);  // NOLINT(concurrency-mt-unsafe)
}

// Does what the options ask; returns whether every selected case passed.
bool run(std::span<const CaseEntry> cases, const Options& options, std::string_view program,
         std::span<const OptionRow> suite_variables) {
  if (options.help) {
    StandardStreamSink output(support::StandardStream::output, "usage");
    output.write(usage_text(program, suite_variables));
    output.flush();
    return true;
  }
  const std::string suite_name = support::path_to_text(support::path_from_text(program).stem());
  if (options.help_markdown) {
    // Named by the stem, so that the reference reads the same whichever path started the suite.
    StandardStreamSink output(support::StandardStream::output, "reference");
    output.write(options_markdown(suite_name, suite_variables));
    output.flush();
    return true;
  }
  if (options.version) {
    StandardStreamSink output(support::StandardStream::output, "version");
    output.write(suite_name + " " + PROJECT_VERSION_TEXT + "\n");
    output.flush();
    return true;
  }
  Selection selection = select_cases(cases, options);
  if (options.partition)
    keep_partition(selection, *options.partition);
  StandardStreamSink errors(support::StandardStream::error, "notices");
  if (options.list) {
    // Nothing runs, so no run setting is read: discovery lists whatever the environment holds.
    StandardStreamSink output(support::StandardStream::output, "listing");
    ReporterFanOut(make_reporters({.format = options.format}, suite_name, false, {output, errors}))
        .list_cases(selection.cases);
    return true;
  }
  // A mistyped filter must not pass in CI unnoticed, when asked not to.
  const bool none_to_run = std::ranges::all_of(
      selection.cases, [](const ScheduledCase& scheduled) { return scheduled.ignored; });
  if (none_to_run && options.no_tests == NoCases::fail) {
    throw RunnerError("no cases to run: the filters and options select none of the " +
                      std::to_string(cases.size()) + " cases to run (--no-tests=fail)");
  }
  if (none_to_run && options.no_tests == NoCases::warn) {
    errors.write("warning: no cases to run: the filters and options select none of the " +
                 std::to_string(cases.size()) + " cases to run\n");
    errors.flush();
  }
  auto resolved = resolve_run_plan(options, current_run_environment());
  if (const auto* error = std::get_if<UsageError>(&resolved))
    throw RunnerError(error->message);
  RunPlan& plan = std::get<RunPlan>(resolved);
  if (plan.shuffle_seed)
    shuffle_cases(selection, *plan.shuffle_seed);
  // Before the report's folder is checked: the file the check makes there for a moment must be
  // one an interrupt removes.
  handle_interrupts();
  if (plan.report.junit_file) {
    // A path that cannot take the report is said now, not after every case has run.
    check_junit_file(*plan.report.junit_file);
  }
  if (!plan.case_settings.artifacts.empty()) {
    // Made now, so that a folder that cannot be is said before any case runs.
    support::Result<std::filesystem::path> made =
        prepare_artifacts_folder(plan.case_settings.artifacts);
    if (!made)
      throw RunnerError("cannot keep artifacts: " + support::describe(made.error()));
    // The reports name what is kept as the user named the folder: relative stays relative.
    plan.case_settings.artifacts_as_given = report_path_text(plan.case_settings.artifacts);
    plan.case_settings.artifacts = std::move(made).value();
  }
  // In a folder others may rename in, a home could be swapped for a link once it is made.
  if (const support::Result<void> checked = support::check_temp_directory(); !checked)
    throw RunnerError(support::describe(checked.error()));

  StandardStreamSink output(support::StandardStream::output, "report");
  ReporterFanOut report(
      make_reporters(plan.report, suite_name, plan.threads == 1, {output, errors}));
  const auto started = std::chrono::steady_clock::now();
  report.run_started({.case_count = selection.cases.size(), .shuffle_seed = plan.shuffle_seed});
  const std::size_t not_started = run_schedule(selection.cases, plan, report);
  report.run_finished({.elapsed = std::chrono::steady_clock::now() - started,
                       .filtered_out = selection.filtered_out + not_started});
  return !report.any_failed();
}

}  // namespace

void run_cases(std::span<const CaseEntry> cases, int argc, char** argv,
               std::span<const OptionRow> suite_variables) {
  prepare_standard_streams();
  // Before any tool starts: whatever a tool leaves, in any group or session, is the suite's to
  // stop.
  support::adopt_orphans();
  // UTF-8 everywhere: Windows hands main its arguments in the ANSI code page.
  const std::vector<std::string> texts = support::program_arguments(argc, argv);
  const std::vector<std::string_view> arguments(texts.begin() + (texts.empty() ? 0 : 1),
                                                texts.end());
  const std::string_view program =
      texts.empty() ? std::string_view("suite") : std::string_view(texts.front());
  const auto parsed = parse_options(arguments);
  if (const auto* error = std::get_if<UsageError>(&parsed))
    exit_with_error(error->message);
  bool passed = false;
  try {
    passed = run(cases, std::get<Options>(parsed), program, suite_variables);
  } catch (const OutputClosed&) {
    // Whoever read the report has stopped reading: an error line would only be noise.
    end_interrupt_handling();
    // Every case has ended.
    std::exit(kFailureStatus);  // NOLINT(concurrency-mt-unsafe)
  } catch (const RunnerError& error) {
    exit_with_error(error.what());
  } catch (const std::exception& error) {
    exit_with_error("the case runner failed: " + std::string(error.what()));
  }
  end_interrupt_handling();
  if (!passed) {
    // Every case has ended.
    std::exit(kFailureStatus);  // NOLINT(concurrency-mt-unsafe)
  }
}

}  // namespace runner
