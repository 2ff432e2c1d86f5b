#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runner/checks.h"

namespace runner {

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
  bool help_markdown = false;
  bool version = false;
  ReportFormat format = ReportFormat::pretty;
  std::optional<std::size_t> test_threads;
  RunSettings run{};  // what each case reads while it runs
  // Where failing tries leave what a developer needs to look into them (--artifacts); empty:
  // nowhere. The runner alone reads it: a case hands over what it holds whatever it is.
  std::filesystem::path artifacts{};
  bool capture = true;
  bool show_output = false;
  ColourChoice colour = ColourChoice::automatic;
  bool report_time = false;
  bool fail_fast = false;
  bool shuffle = false;
  std::optional<std::uint64_t> shuffle_seed;  // implies shuffle
  std::optional<Partition> partition;
  std::optional<std::string> junit_path;
  std::optional<std::size_t> retries;  // more tries for a failing case; 0 allowed
  NoCases no_tests = NoCases::pass;

  bool operator==(const Options&) const = default;
};

// Why a command line or setting was refused, without the "error: " prefix.
struct UsageError {
  std::string message;

  bool operator==(const UsageError&) const = default;
};

// One row of the option table: an option, an environment variable, or an option and the
// variable that stands in for it when the command line does not give it. The usage and the
// Markdown reference are made from these rows, in their order.
struct OptionRow {
  std::string_view long_name{};  // without "--"; empty for a short option or a variable alone
  char short_name = '\0';
  std::string_view value_name{};  // empty for an option that takes no value
  bool repeatable = false;
  std::string_view help{};  // one paragraph, wrapped for the usage; empty: not shown anywhere
  // Reads the value (empty for an option that takes none) into options; false when it is
  // refused. Null for a variable that another part of the program reads.
  bool (*parse)(std::string_view value, Options& options) = nullptr;
  std::string_view expected{};  // what parse takes, for the error
  std::string_view variable{};
  std::string_view variable_help{};  // one paragraph, as help is
  // With a variable: whether options holds a value the command line gave, so that the variable
  // is not read.
  bool (*given)(const Options& options) = nullptr;
  // Markdown for the reference beside help: the option's whole behaviour (the variable's, for
  // a row without an option). Paragraphs are separated by an empty line.
  std::string_view details{};
};

std::span<const OptionRow> option_table();

// Parses the arguments that follow the program name.
std::variant<Options, UsageError> parse_options(std::span<const std::string_view> arguments);

// Reads the value of row's variable into options, as its option's value would be read.
std::optional<UsageError> parse_variable(const OptionRow& row, std::string_view value,
                                         Options& options);

// The usage --help prints, wrapped at 80 columns; extra_variables are variables the program
// reads besides the runner's own, listed after them.
std::string usage_text(std::string_view program, std::span<const OptionRow> extra_variables = {});

// The reference of every option and variable as a Markdown document, for --help-markdown.
std::string options_markdown(std::string_view program,
                             std::span<const OptionRow> extra_variables = {});

}  // namespace runner
