#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace runner {

inline constexpr std::string_view kThreadsVariable = "CASE_RUNNER_THREADS";
inline constexpr std::string_view kTimeoutVariable = "CASE_RUNNER_TIMEOUT";
inline constexpr std::string_view kOutputLimitVariable = "CASE_RUNNER_OUTPUT_LIMIT";
inline constexpr std::string_view kRetriesVariable = "CASE_RUNNER_RETRIES";
inline constexpr std::string_view kArtifactsVariable = "CASE_RUNNER_ARTIFACTS";

enum class ReportFormat { pretty, terse, json, junit };
enum class ColourChoice { automatic, always, never };
enum class IgnoredCases { skip, include, only };
// What a run that selects no case to run ends with.
enum class NoCases { pass, warn, fail };

// One of count parts of the selected cases: by position (round robin) or by a hash of the name.
struct Partition {
  enum class Method { count, hash };
  Method method = Method::count;
  std::size_t index = 1;  // 1-based
  std::size_t count = 1;

  bool operator==(const Partition&) const = default;
};

// What the command line asks of the runner.
struct Options {
  std::vector<std::string> filters;  // positional; a case matching any is selected
  std::vector<std::string> skips;
  bool exact = false;
  IgnoredCases ignored = IgnoredCases::skip;
  bool list = false;
  bool help = false;
  bool version = false;
  ReportFormat format = ReportFormat::pretty;
  std::optional<std::size_t> test_threads;
  std::optional<double> timeout;            // seconds, positive
  std::optional<std::size_t> output_limit;  // bytes per stream, positive
  bool capture = true;
  bool show_output = false;
  ColourChoice colour = ColourChoice::automatic;
  bool report_time = false;
  bool fail_fast = false;
  bool shuffle = false;
  std::optional<std::uint64_t> shuffle_seed;  // implies shuffle
  std::optional<Partition> partition;
  std::optional<std::string> junit_path;
  bool keep_home = false;
  std::optional<std::string> artifacts;  // folder path, not empty
  std::optional<std::size_t> retries;    // more tries for a failing case; 0 allowed
  NoCases no_tests = NoCases::pass;

  bool operator==(const Options&) const = default;
};

// Why a command line or setting was refused, without the "error: " prefix.
struct UsageError {
  std::string message;

  bool operator==(const UsageError&) const = default;
};

// Parses the arguments that follow the program name.
std::variant<Options, UsageError> parse_options(std::span<const std::string_view> arguments);

// How many cases may run at once: the option, else the environment variable's value (which
// must be a positive integer), else the available parallelism, else 1.
std::variant<std::size_t, UsageError> resolve_thread_count(std::optional<std::size_t> option,
                                                           std::optional<std::string_view> variable,
                                                           unsigned available_parallelism);

// The time limit per case in seconds: the option, else the environment variable's value (which
// must be a positive number, decimals allowed), else none.
std::variant<std::optional<double>, UsageError> resolve_time_limit(
    std::optional<double> option, std::optional<std::string_view> variable);

// The most bytes each case's tool may write to each stream: the option, else the environment
// variable's value (a positive number of bytes, optionally followed by K, M or G for KiB, MiB,
// GiB), else none.
std::variant<std::optional<std::size_t>, UsageError> resolve_output_limit(
    std::optional<std::size_t> option, std::optional<std::string_view> variable);

// How many more times a failing case runs: the option, else the environment variable's value
// (a whole number, 0 or more, whose tries still fit in a count), else 0.
std::variant<std::size_t, UsageError> resolve_retries(std::optional<std::size_t> option,
                                                      std::optional<std::string_view> variable);

std::string usage_text(std::string_view program);

}  // namespace runner
