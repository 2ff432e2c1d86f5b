#include "runner/case_runner.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "runner/case_execution.h"
#include "runner/case_order.h"
#include "runner/environment_setting.h"
#include "runner/interrupts.h"
#include "runner/json_report.h"
#include "runner/junit_report.h"
#include "runner/options.h"
#include "runner/report.h"
#include "runner/runner_error.h"
#include "runner/scheduler.h"
#include "runner/selection.h"
#include "runner/standard_streams.h"
#include "support/arguments.h"
#include "support/standard_streams.h"
#include "support/text.h"

namespace runner {
namespace {

constexpr int kFailureStatus = 101;

std::atomic<bool> keep_homes{false};

[[noreturn]] void exit_with_error(std::string_view reason) {
  // Values from the command line or environment may hold line ends or escape sequences.
  wait_if_interrupted();
  const std::string line = "error: " + support::printable(reason) + "\n";
  support::write_standard_stream(support::StandardStream::error, line);
  std::exit(kFailureStatus);
}

bool colour_wanted(ColourChoice choice) {
  switch (choice) {
    case ColourChoice::always:
      return true;
    case ColourChoice::never:
      return false;
    case ColourChoice::automatic:
      break;
  }
  const auto no_colour = environment_setting("NO_COLOR");
  return (!no_colour || no_colour->empty()) && standard_output_shows_colour();
}

// Does what the options ask; returns whether every selected case passed.
bool run(std::span<const CaseEntry> cases, const Options& options, std::string_view program) {
  if (options.help) {
    ReportOutput output("usage");
    output.write(usage_text(program));
    output.flush();
    return true;
  }
  Selection selection = select_cases(cases, options);
  if (options.partition) {
    keep_partition(selection, *options.partition);
  }
  if (options.list) {
    ReportOutput output("listing");
    if (options.format == ReportFormat::json) {
      write_json_listing(selection.cases, output);
    } else {
      write_listing(selection.cases, options.format, output);
    }
    return true;
  }
  std::optional<std::uint64_t> seed;
  if (options.shuffle) {
    seed = options.shuffle_seed ? *options.shuffle_seed : fresh_shuffle_seed();
    shuffle_cases(selection, *seed);
  }
  const auto threads =
      resolve_thread_count(options.test_threads, environment_setting(kThreadsVariable),
                           std::thread::hardware_concurrency());
  if (const auto* error = std::get_if<UsageError>(&threads)) {
    throw RunnerError(error->message);
  }
  const std::size_t thread_count = std::get<std::size_t>(threads);
  const auto time_limit =
      resolve_time_limit(options.timeout, environment_setting(kTimeoutVariable));
  if (const auto* error = std::get_if<UsageError>(&time_limit)) {
    throw RunnerError(error->message);
  }
  set_case_time_limit(std::get<std::optional<double>>(time_limit));
  const auto output_limit =
      resolve_output_limit(options.output_limit, environment_setting(kOutputLimitVariable));
  if (const auto* error = std::get_if<UsageError>(&output_limit)) {
    throw RunnerError(error->message);
  }
  set_case_output_limit(std::get<std::optional<std::size_t>>(output_limit));
  handle_interrupts();

  set_keep_failed_homes(options.keep_home);

  ReportOutput output("report");
  const std::string suite_name = support::path_to_text(support::path_from_text(program).stem());
  std::optional<Report> console;
  std::optional<JsonReport> json;
  std::optional<JunitReport> junit_document;
  std::optional<JunitReport> junit_file;
  std::vector<RunObserver*> observers;
  switch (options.format) {
    case ReportFormat::pretty:
    case ReportFormat::terse:
      observers.push_back(&console.emplace(output, ReportSettings{
                                                       .format = options.format,
                                                       .colour = colour_wanted(options.colour),
                                                       .show_output = options.show_output,
                                                       .one_at_a_time = thread_count == 1,
                                                       .report_time = options.report_time,
                                                   }));
      break;
    case ReportFormat::json:
      observers.push_back(&json.emplace(output));
      break;
    case ReportFormat::junit:
      observers.push_back(&junit_document.emplace(suite_name, JunitDestination{.output = &output}));
      break;
  }
  if (options.junit_path) {
    observers.push_back(&junit_file.emplace(
        suite_name, JunitDestination{.file = support::path_from_text(*options.junit_path)}));
  }
  RunObservers report(std::move(observers));
  const auto started = std::chrono::steady_clock::now();
  report.run_started({.case_count = selection.cases.size(), .shuffle_seed = seed});
  const std::size_t not_started = run_schedule(
      selection.cases,
      {.threads = thread_count, .capture = options.capture, .fail_fast = options.fail_fast},
      report);
  report.run_finished({.elapsed = std::chrono::steady_clock::now() - started,
                       .filtered_out = selection.filtered_out + not_started});
  return !report.any_failed();
}

}  // namespace

bool keep_failed_homes() {
  return keep_homes.load();
}

void set_keep_failed_homes(bool keep) {
  keep_homes.store(keep);
}

void run_cases(std::span<const CaseEntry> cases, int argc, char** argv) {
  prepare_standard_streams();
  // UTF-8 everywhere: Windows hands main its arguments in the ANSI code page.
  const std::vector<std::string> texts = support::program_arguments(argc, argv);
  const std::vector<std::string_view> arguments(texts.begin() + (texts.empty() ? 0 : 1),
                                                texts.end());
  const std::string_view program =
      texts.empty() ? std::string_view("suite") : std::string_view(texts.front());
  const auto parsed = parse_options(arguments);
  if (const auto* error = std::get_if<UsageError>(&parsed)) {
    exit_with_error(error->message);
  }
  bool passed = false;
  try {
    passed = run(cases, std::get<Options>(parsed), program);
  } catch (const RunnerError& error) {
    exit_with_error(error.what());
  } catch (const std::exception& error) {
    exit_with_error("the case runner failed: " + std::string(error.what()));
  }
  wait_if_interrupted();
  if (!passed) {
    std::exit(kFailureStatus);
  }
}

}  // namespace runner
