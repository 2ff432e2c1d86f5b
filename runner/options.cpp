#include "runner/options.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <set>

#include "runner/backtrace.h"

namespace runner {
namespace {

enum class OptionId {
  exact,
  skip,
  ignored,
  include_ignored,
  list,
  help,
  version,
  format,
  quiet,
  test_threads,
  timeout,
  output_limit,
  nocapture,
  show_output,
  colour,
  no_capture,
  report_time,
  fail_fast,
  shuffle,
  shuffle_seed,
  partition,
  junit,
  keep_home,
  artifacts,
  retries,
  no_tests,
  unstable,
};

struct OptionDefinition {
  OptionId id;
  std::string_view long_name;
  char short_name = '\0';
  bool takes_value = false;
  bool repeatable = false;
};

constexpr OptionDefinition kOptions[] = {
    {.id = OptionId::exact, .long_name = "exact"},
    {.id = OptionId::skip, .long_name = "skip", .takes_value = true, .repeatable = true},
    {.id = OptionId::ignored, .long_name = "ignored"},
    {.id = OptionId::include_ignored, .long_name = "include-ignored"},
    {.id = OptionId::list, .long_name = "list"},
    {.id = OptionId::help, .long_name = "help", .short_name = 'h'},
    {.id = OptionId::version, .long_name = "version"},
    {.id = OptionId::format, .long_name = "format", .takes_value = true},
    {.id = OptionId::quiet, .long_name = "quiet", .short_name = 'q'},
    {.id = OptionId::test_threads, .long_name = "test-threads", .takes_value = true},
    {.id = OptionId::timeout, .long_name = "timeout", .takes_value = true},
    {.id = OptionId::output_limit, .long_name = "output-limit", .takes_value = true},
    {.id = OptionId::nocapture, .long_name = "nocapture"},
    {.id = OptionId::show_output, .long_name = "show-output"},
    {.id = OptionId::colour, .long_name = "color", .takes_value = true},
    {.id = OptionId::no_capture, .long_name = "no-capture"},
    {.id = OptionId::report_time, .long_name = "report-time"},
    {.id = OptionId::fail_fast, .long_name = "fail-fast"},
    {.id = OptionId::shuffle, .long_name = "shuffle"},
    {.id = OptionId::shuffle_seed, .long_name = "shuffle-seed", .takes_value = true},
    {.id = OptionId::partition, .long_name = "partition", .takes_value = true},
    {.id = OptionId::junit, .long_name = "junit", .takes_value = true},
    {.id = OptionId::keep_home, .long_name = "keep-home"},
    {.id = OptionId::artifacts, .long_name = "artifacts", .takes_value = true},
    {.id = OptionId::retries, .long_name = "retries", .takes_value = true},
    {.id = OptionId::no_tests, .long_name = "no-tests", .takes_value = true},
    // IDE adapters pass "-Z unstable-options" before "--format json"; nothing here is unstable.
    {.id = OptionId::unstable, .long_name = {}, .short_name = 'Z', .takes_value = true},
};

const OptionDefinition* find_long(std::string_view name) {
  if (name.empty()) {
    return nullptr;  // "-Z" has no long spelling
  }
  const auto found = std::ranges::find(kOptions, name, &OptionDefinition::long_name);
  return found == std::end(kOptions) ? nullptr : &*found;
}

const OptionDefinition* find_short(std::string_view name) {
  if (name.size() != 1) {
    return nullptr;
  }
  const auto found = std::ranges::find(kOptions, name[0], &OptionDefinition::short_name);
  return found == std::end(kOptions) ? nullptr : &*found;
}

// A whole number in plain decimal digits: "0", "3".
template <typename Number>
std::optional<Number> parse_whole(std::string_view text) {
  Number value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return value;
}

// A retry count whose number of tries, one more, still fits.
std::optional<std::size_t> parse_retries(std::string_view text) {
  const std::optional<std::size_t> value = parse_whole<std::size_t>(text);
  if (value == std::numeric_limits<std::size_t>::max()) {
    return std::nullopt;
  }
  return value;
}

std::string retries_expected() {
  return "a whole number from 0 to " + std::to_string(std::numeric_limits<std::size_t>::max() - 1);
}

std::optional<std::size_t> parse_positive(std::string_view text) {
  const std::optional<std::size_t> value = parse_whole<std::size_t>(text);
  if (value == std::size_t{0}) {
    return std::nullopt;
  }
  return value;
}

// Longer than any run could last, and short enough for every clock to add it to now.
constexpr double kMaxSeconds = 1e9;

// A positive number of seconds in plain decimal notation: "5", "0.5", "2.25".
std::optional<double> parse_seconds(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos) {
    return std::nullopt;
  }
  double value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  if (error != std::errc() || stop != end || !(value > 0) || value > kMaxSeconds) {
    return std::nullopt;
  }
  return value;
}

constexpr std::string_view kSizeExpected =
    "a positive number of bytes, optionally followed by K, M or G (KiB, MiB, GiB)";

// A positive number of bytes: "4096", "64K", "4M", "1G" (powers of 1024).
std::optional<std::size_t> parse_size(std::string_view text) {
  std::size_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
        unit = std::size_t{1} << 10;
        break;
      case 'M':
        unit = std::size_t{1} << 20;
        break;
      case 'G':
        unit = std::size_t{1} << 30;
        break;
      default:
        break;
    }
    if (unit != 1)
      text.remove_suffix(1);
  }
  const std::optional<std::size_t> count = parse_positive(text);
  if (!count || *count > SIZE_MAX / unit)
    return std::nullopt;
  return *count * unit;
}

// "count:M/N" or "hash:M/N" with 1 <= M <= N.
std::optional<Partition> parse_partition(std::string_view text) {
  Partition partition;
  if (text.starts_with("count:")) {
    partition.method = Partition::Method::count;
  } else if (text.starts_with("hash:")) {
    partition.method = Partition::Method::hash;
  } else {
    return std::nullopt;
  }
  text.remove_prefix(text.find(':') + 1);
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  const auto index = parse_positive(text.substr(0, slash));
  const auto count = parse_positive(text.substr(slash + 1));
  if (!index || !count || *index > *count) {
    return std::nullopt;
  }
  partition.index = *index;
  partition.count = *count;
  return partition;
}

UsageError bad_value(std::string_view spelling, std::string_view expected, std::string_view got) {
  return {"option '" + std::string(spelling) + "' needs " + std::string(expected) + ", got '" +
          std::string(got) + "'"};
}

// Applies one recognised option; the error, if any, names the option as it was spelt.
std::optional<UsageError> apply(OptionId id, std::string_view spelling, std::string_view value,
                                Options& options) {
  switch (id) {
    case OptionId::exact:
      options.exact = true;
      break;
    case OptionId::skip:
      options.skips.emplace_back(value);
      break;
    case OptionId::ignored:
      options.ignored = IgnoredCases::only;
      break;
    case OptionId::include_ignored:
      options.ignored = IgnoredCases::include;
      break;
    case OptionId::list:
      options.list = true;
      break;
    case OptionId::help:
      options.help = true;
      break;
    case OptionId::version:
      options.version = true;
      break;
    case OptionId::format:
      if (value == "pretty") {
        options.format = ReportFormat::pretty;
      } else if (value == "terse") {
        options.format = ReportFormat::terse;
      } else if (value == "json") {
        options.format = ReportFormat::json;
      } else if (value == "junit") {
        options.format = ReportFormat::junit;
      } else {
        return bad_value(spelling, "'pretty', 'terse', 'json' or 'junit'", value);
      }
      break;
    case OptionId::quiet:  // settled once --format is known, which takes precedence
      break;
    case OptionId::test_threads:
      options.test_threads = parse_positive(value);
      if (!options.test_threads) {
        return bad_value(spelling, "a positive integer", value);
      }
      break;
    case OptionId::timeout:
      options.timeout = parse_seconds(value);
      if (!options.timeout) {
        return bad_value(spelling, "a positive number of seconds", value);
      }
      break;
    case OptionId::output_limit:
      options.output_limit = parse_size(value);
      if (!options.output_limit) {
        return bad_value(spelling, kSizeExpected, value);
      }
      break;
    case OptionId::nocapture:
    case OptionId::no_capture:
      options.capture = false;
      break;
    case OptionId::show_output:
      options.show_output = true;
      break;
    case OptionId::colour:
      if (value == "auto") {
        options.colour = ColourChoice::automatic;
      } else if (value == "always") {
        options.colour = ColourChoice::always;
      } else if (value == "never") {
        options.colour = ColourChoice::never;
      } else {
        return bad_value(spelling, "'auto', 'always' or 'never'", value);
      }
      break;
    case OptionId::report_time:
      options.report_time = true;
      break;
    case OptionId::fail_fast:
      options.fail_fast = true;
      break;
    case OptionId::shuffle:
      options.shuffle = true;
      break;
    case OptionId::shuffle_seed:
      options.shuffle_seed = parse_whole<std::uint64_t>(value);
      if (!options.shuffle_seed) {
        return bad_value(spelling, "an integer from 0 to 18446744073709551615", value);
      }
      options.shuffle = true;
      break;
    case OptionId::partition:
      options.partition = parse_partition(value);
      if (!options.partition) {
        return bad_value(spelling, "'count:M/N' or 'hash:M/N' with 1 <= M <= N", value);
      }
      break;
    case OptionId::junit:
      if (value.empty()) {
        return bad_value(spelling, "a file path", value);
      }
      options.junit_path = std::string(value);
      break;
    case OptionId::keep_home:
      options.keep_home = true;
      break;
    case OptionId::artifacts:
      if (value.empty()) {
        return bad_value(spelling, "a folder path", value);
      }
      options.artifacts = std::string(value);
      break;
    case OptionId::retries:
      options.retries = parse_retries(value);
      if (!options.retries) {
        return bad_value(spelling, retries_expected(), value);
      }
      break;
    case OptionId::no_tests:
      if (value == "pass") {
        options.no_tests = NoCases::pass;
      } else if (value == "warn") {
        options.no_tests = NoCases::warn;
      } else if (value == "fail") {
        options.no_tests = NoCases::fail;
      } else {
        return bad_value(spelling, "'pass', 'warn' or 'fail'", value);
      }
      break;
    case OptionId::unstable:
      if (value != "unstable-options") {
        return bad_value(spelling, "'unstable-options'", value);
      }
      break;
  }
  return std::nullopt;
}

}  // namespace

std::variant<Options, UsageError> parse_options(std::span<const std::string_view> arguments) {
  Options options;
  std::set<OptionId> seen;
  bool only_filters_follow = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (only_filters_follow || argument == "-" || !argument.starts_with('-')) {
      options.filters.emplace_back(argument);
      continue;
    }
    if (argument == "--") {
      only_filters_follow = true;
      continue;
    }
    std::string_view spelling = argument;
    std::optional<std::string_view> inline_value;
    const OptionDefinition* option = nullptr;
    if (argument.starts_with("--")) {
      if (const auto equals = argument.find('='); equals != std::string_view::npos) {
        spelling = argument.substr(0, equals);
        inline_value = argument.substr(equals + 1);
      }
      option = find_long(spelling.substr(2));
    } else {
      option = find_short(spelling.substr(1));
    }
    if (option == nullptr) {
      return UsageError{"unknown option '" + std::string(spelling) + "' (see --help)"};
    }
    if (!option->repeatable && !seen.insert(option->id).second) {
      return UsageError{"option '" + std::string(spelling) + "' given more than once"};
    }
    std::string_view value;
    if (option->takes_value) {
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < arguments.size()) {
        value = arguments[++i];
        // Most likely a forgotten value: "--junit --list" would write a file named "--list".
        if (value.starts_with("--")) {
          return UsageError{"option '" + std::string(spelling) +
                            "' needs a value, got the option '" + std::string(value) +
                            "' (write '" + std::string(spelling) + "=" + std::string(value) +
                            "' if that is the value)"};
        }
      } else {
        return UsageError{"option '" + std::string(spelling) + "' needs a value"};
      }
    } else if (inline_value) {
      return UsageError{"option '" + std::string(spelling) + "' takes no value"};
    }
    if (auto error = apply(option->id, spelling, value, options)) {
      return *std::move(error);
    }
  }
  if (seen.contains(OptionId::ignored) && seen.contains(OptionId::include_ignored)) {
    return UsageError{"options '--ignored' and '--include-ignored' cannot be used together"};
  }
  if (options.list && options.format == ReportFormat::junit) {
    return UsageError{"option '--format junit' reports a run and cannot be used with '--list'"};
  }
  if (seen.contains(OptionId::quiet) && !seen.contains(OptionId::format)) {
    options.format = ReportFormat::terse;
  }
  return options;
}

std::variant<std::size_t, UsageError> resolve_thread_count(std::optional<std::size_t> option,
                                                           std::optional<std::string_view> variable,
                                                           unsigned available_parallelism) {
  if (option) {
    return *option;
  }
  if (variable) {
    if (const auto count = parse_positive(*variable)) {
      return *count;
    }
    return UsageError{"environment variable " + std::string(kThreadsVariable) +
                      " needs a positive integer, got '" + std::string(*variable) + "'"};
  }
  return std::max<std::size_t>(available_parallelism, 1);
}

std::variant<std::optional<double>, UsageError> resolve_time_limit(
    std::optional<double> option, std::optional<std::string_view> variable) {
  if (option) {
    return option;
  }
  if (variable) {
    if (const auto seconds = parse_seconds(*variable)) {
      return seconds;
    }
    return UsageError{"environment variable " + std::string(kTimeoutVariable) +
                      " needs a positive number of seconds, got '" + std::string(*variable) + "'"};
  }
  return std::optional<double>();
}

std::variant<std::optional<std::size_t>, UsageError> resolve_output_limit(
    std::optional<std::size_t> option, std::optional<std::string_view> variable) {
  if (option) {
    return option;
  }
  if (variable) {
    if (const auto bytes = parse_size(*variable)) {
      return bytes;
    }
    return UsageError{"environment variable " + std::string(kOutputLimitVariable) + " needs " +
                      std::string(kSizeExpected) + ", got '" + std::string(*variable) + "'"};
  }
  return std::optional<std::size_t>();
}

std::variant<std::size_t, UsageError> resolve_retries(std::optional<std::size_t> option,
                                                      std::optional<std::string_view> variable) {
  if (option)
    return *option;
  if (variable) {
    if (const auto count = parse_retries(*variable))
      return *count;
    return UsageError{"environment variable " + std::string(kRetriesVariable) + " needs " +
                      retries_expected() + ", got '" + std::string(*variable) + "'"};
  }
  return std::size_t{0};
}

std::string usage_text(std::string_view program) {
  return "Usage: " + std::string(program) +
         " [OPTIONS] [FILTERS...]\n"
         "\n"
         "Runs the cases whose names contain any FILTER, or every case when none is given.\n"
         "\n"
         "Options:\n"
         "      --exact             match FILTERs and --skip values whole, not as parts\n"
         "      --skip FILTER       leave out the cases FILTER matches (repeatable)\n"
         "      --ignored           run only the ignored cases\n"
         "      --include-ignored   run the ignored cases too\n"
         "      --list              list the selected cases instead of running them\n"
         "      --test-threads N    run at most N cases at once\n"
         "      --timeout SECONDS   stop a case's tool, and every process it started, once it\n"
         "                          has run SECONDS (decimals allowed); the case fails\n"
         "      --output-limit SIZE stop a case's tool, and every process it started, once it\n"
         "                          has written more than SIZE bytes to standard output or to\n"
         "                          standard error (K, M, G: KiB, MiB, GiB); the case fails\n"
         "      --no-capture        let cases write straight to standard output (also\n"
         "                          spelt --nocapture)\n"
         "      --show-output       show the output of passing cases too\n"
         "      --format pretty|terse|json|junit\n"
         "                          one line per case, one character per case, one JSON\n"
         "                          event per line, or a JUnit XML document at the end\n"
         "      --junit PATH        also write a JUnit XML report to PATH, replaced whole (a\n"
         "                          link there is replaced itself; a device or FIFO is\n"
         "                          written into)\n"
         "      --report-time       show how long each case took\n"
         "      --fail-fast         start no case after the first failure\n"
         "      --shuffle           start the cases in a random order; its seed is printed\n"
         "      --shuffle-seed N    start the cases in the order seed N gives (0 to 2^64-1)\n"
         "      --partition count:M/N|hash:M/N\n"
         "                          run part M of N of the selected cases: every Nth by\n"
         "                          position, or by a hash of the name (FNV-1a 64)\n"
         "      --keep-home         keep the temporary home of each failing case and print\n"
         "                          its path\n"
         "      --artifacts DIR     keep what each failing try leaves in DIR/CASE: a copy of its\n"
         "                          home, the tool's output and a script that reruns it\n"
         "      --retries N         run a failing case again, up to N more times, each time\n"
         "                          with a fresh home; one that then passes is reported as\n"
         "                          flaky\n"
         "      --no-tests pass|warn|fail\n"
         "                          when no case is selected to run: pass (the default), say\n"
         "                          so on standard error, or fail with status 101\n"
         "  -q, --quiet             the same as --format terse\n"
         "      --color auto|always|never\n"
         "                          colour outcomes on a terminal (auto), always or never\n"
         "  -h, --help              show this text\n"
         "      --version           show the program's name and version\n"
         "  -Z unstable-options     accepted and ignored (IDE adapters pass it)\n"
         "\n"
         "A value that starts with -- is taken only in the --option=VALUE spelling.\n"
         "\n"
         "Environment:\n"
         "  " +
         std::string(kThreadsVariable) +
         "   cases run at once when --test-threads is not given\n"
         "  " +
         std::string(kBacktraceVariable) +
         " set to 1 to show a stack trace of each failing step\n"
         "  " +
         std::string(kTimeoutVariable) +
         "   the time limit per case when --timeout is not given; none without either\n"
         "  " +
         std::string(kOutputLimitVariable) +
         "\n"
         "                        the output limit per stream when --output-limit is not\n"
         "                        given; none without either\n"
         "  " +
         std::string(kRetriesVariable) +
         "   more tries for a failing case when --retries is not given; 0 without\n"
         "                        either\n"
         "  " +
         std::string(kArtifactsVariable) +
         " the artifacts folder when --artifacts is not given\n"
         "  NO_COLOR              when set and not empty, --color auto never colours\n"
         "  TERM                  dumb: --color auto never colours\n"
         "\n"
         "A tool that has exited while a process it started still holds its output open is\n"
         "waited for, with a notice after a second. When a run ends, processes the tool left\n"
         "running are stopped before its home is removed.\n"
         "\n"
         "Interrupts (Ctrl-C, SIGTERM, SIGHUP; Ctrl-Break or closing the console on Windows)\n"
         "stop every running tool with the processes it started and remove every home; the\n"
         "runner then ends as the signal would have ended it (status 0xC000013A on Windows).\n"
         "A second interrupt during that clean-up ends it at once.\n";
}

}  // namespace runner
