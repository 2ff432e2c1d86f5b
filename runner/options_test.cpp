/*
 * Checks the command-line parser and the two help texts built from the option table. The parsing
 * tests are tables: a row pairs arguments with either the whole Options value or the exact error
 * text expected, and a loop feeds it through parse() and looks at which alternative of the
 * returned variant is held. Expected values are built by options_with() from a default Options, so
 * a row also fails when parsing disturbs a field it does not mention. The usage tests join
 * option_table() with one made-up suite variable, render the usage and the Markdown reference, and
 * search the text.
 */
#include "runner/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace runner {
namespace {

// Takes a vector so that a test can pass a braced list; the vector converts to the span
// parse_options wants and lives until that call returns. Options and UsageError keep their text in
// std::string members, so the result does not lean on the vector.
std::variant<Options, UsageError> parse(std::vector<std::string_view> arguments) {
  return parse_options(arguments);
}

// Starts from the defaults and lets change set just what the arguments should alter. Because
// Options is compared member by member, every field left alone here is asserted to have kept its
// default.
Options options_with(const std::function<void(Options&)>& change) {
  Options options;
  change(options);
  return options;
}

// A row passes only if the entire Options value matches, so a stray side effect of an option fails
// too. Rows expecting a plain Options{} cover values that equal the default, such as
// "--color=auto", and "-q" overridden by "--format=pretty".
TEST(ParseOptions, AcceptsEveryOptionInBothSpellings) {
  const struct {
    // The views point at string literals, which outlive the table and the parse.
    std::vector<std::string_view> arguments;
    Options expected;
  } cases[] = {
      {{}, Options{}},
      {{"stdin", "file"}, options_with([](Options& o) {
         // Words that are not options become filters, kept in the order given; the vector
         // comparison would notice a swap.
         o.filters = {"stdin", "file"};
       })},
      {{"--exact", "a"}, options_with([](Options& o) {
         // "--exact" takes no value, so the "a" after it has to land in filters instead of being
         // consumed.
         o.exact = true;
         o.filters = {"a"};
       })},
      {{"--skip", "a", "--skip=b"}, options_with([](Options& o) {
         // A repeatable option appends on each use, and the detached and the attached spelling
         // feed the same list: "--skip a --skip=b" gives {"a", "b"}.
         o.skips = {"a", "b"};
       })},
      {{"--ignored"}, options_with([](Options& o) { o.ignored = IgnoredCases::only; })},
      {{"--include-ignored"}, options_with([](Options& o) { o.ignored = IgnoredCases::include; })},
      {{"--list"}, options_with([](Options& o) { o.list = true; })},
      {{"-h"}, options_with([](Options& o) { o.help = true; })},
      {{"--help"}, options_with([](Options& o) { o.help = true; })},
      {{"--version"}, options_with([](Options& o) { o.version = true; })},
      {{"--help-markdown"}, options_with([](Options& o) { o.help_markdown = true; })},
      {{"--test-threads", "4"}, options_with([](Options& o) { o.test_threads = 4; })},
      {{"--test-threads=12"}, options_with([](Options& o) { o.test_threads = 12; })},
      {{"--timeout", "5"},
       options_with([](Options& o) { o.run.limits.time_limit = std::chrono::seconds(5); })},
      {{"--timeout=0.25"},
       options_with([](Options& o) { o.run.limits.time_limit = std::chrono::milliseconds(250); })},
      {{"--output-limit", "4096"},
       options_with([](Options& o) { o.run.limits.output_limit = 4096; })},
      {{"--output-limit=64K"},
       options_with([](Options& o) { o.run.limits.output_limit = 64 * 1024; })},
      {{"--output-limit=4M"},
       options_with([](Options& o) { o.run.limits.output_limit = 4 << 20; })},
      {{"--output-limit=2G"},
       options_with([](Options& o) { o.run.limits.output_limit = std::size_t{2} << 30; })},
      {{"--nocapture"}, options_with([](Options& o) { o.capture = false; })},
      {{"--show-output"}, options_with([](Options& o) { o.show_output = true; })},
      {{"--format", "terse"}, options_with([](Options& o) { o.format = ReportFormat::terse; })},
      {{"-q"}, options_with([](Options& o) { o.format = ReportFormat::terse; })},
      {{"--quiet"}, options_with([](Options& o) { o.format = ReportFormat::terse; })},
      // An explicit format wins over -q, whatever the order.
      {{"-q", "--format=pretty"}, Options{}},
      {{"--color", "never"}, options_with([](Options& o) { o.colour = ColourChoice::never; })},
      {{"--color=always"}, options_with([](Options& o) { o.colour = ColourChoice::always; })},
      {{"--color=auto"}, Options{}},
      // A value that looks like an option is taken only when attached with '='.
      {{"--skip=--exact"}, options_with([](Options& o) { o.skips = {"--exact"}; })},
      {{"--junit=--list"}, options_with([](Options& o) { o.junit_path = "--list"; })},
      {{"--skip", "-x"}, options_with([](Options& o) { o.skips = {"-x"}; })},
      {{"--", "--list", "-"}, options_with([](Options& o) {
         // After "--" everything is a filter, even text that spells a known option, and the "--"
         // itself is not kept. A lone "-" counts as a filter with or without it.
         o.filters = {"--list", "-"};
       })},
      {{"-"}, options_with([](Options& o) { o.filters = {"-"}; })},
      {{"--no-capture"}, options_with([](Options& o) { o.capture = false; })},
      {{"--format", "json"}, options_with([](Options& o) { o.format = ReportFormat::json; })},
      {{"--format=junit"}, options_with([](Options& o) { o.format = ReportFormat::junit; })},
      {{"--list", "--format=json"}, options_with([](Options& o) {
         // Listing can be combined with the json format; the junit format with "--list" is
         // refused, as the table of invalid command lines shows.
         o.list = true;
         o.format = ReportFormat::json;
       })},
      {{"--junit", "out/report.xml"},
       options_with([](Options& o) { o.junit_path = "out/report.xml"; })},
      {{"--report-time"}, options_with([](Options& o) { o.report_time = true; })},
      {{"--fail-fast"}, options_with([](Options& o) { o.fail_fast = true; })},
      {{"--keep-home"}, options_with([](Options& o) { o.run.keep_failed_home = true; })},
      {{"--artifacts", "out/artifacts"},
       options_with([](Options& o) { o.artifacts = "out/artifacts"; })},
      {{"--artifacts=--list"}, options_with([](Options& o) { o.artifacts = "--list"; })},
      {{"--retries", "0"}, options_with([](Options& o) { o.retries = 0; })},
      {{"--retries=3"}, options_with([](Options& o) { o.retries = 3; })},
      {{"--no-tests=warn"}, options_with([](Options& o) { o.no_tests = NoCases::warn; })},
      {{"--no-tests", "fail"}, options_with([](Options& o) { o.no_tests = NoCases::fail; })},
      {{"--no-tests=pass"}, Options{}},
      {{"-Z", "unstable-options", "--format", "json"},
       options_with([](Options& o) { o.format = ReportFormat::json; })},
      {{"-Zunstable-options", "--format", "json"},
       options_with([](Options& o) { o.format = ReportFormat::json; })},
      {{"--shuffle"}, options_with([](Options& o) { o.shuffle = true; })},
      // A seed alone shuffles; the whole 64-bit range is accepted.
      {{"--shuffle-seed", "0"}, options_with([](Options& o) {
         // Zero is a real seed and must stay distinct from no seed at all, which is why the field
         // is an optional.
         o.shuffle = true;
         o.shuffle_seed = 0;
       })},
      {{"--shuffle-seed=18446744073709551615"}, options_with([](Options& o) {
         // This is 2^64 - 1, the largest value the field holds; one more is expected to be
         // refused. The u suffix is needed because the literal does not fit a signed 64-bit type.
         o.shuffle = true;
         o.shuffle_seed = 18446744073709551615u;
       })},
      {{"--partition", "count:1/3"}, options_with([](Options& o) {
         // The text reads method:index/count, so "count:1/3" is the first of three parts.
         o.partition = Partition{.method = Partition::Method::count, .index = 1, .count = 3};
       })},
      {{"--partition=hash:2/2"}, options_with([](Options& o) {
         // The index is 1-based and may equal the count: "hash:2/2" is the last part, while
         // "hash:3/2" and "count:0/2" are refused.
         o.partition = Partition{.method = Partition::Method::hash, .index = 2, .count = 2};
       })},
  };
  for (const auto& [arguments, expected] : cases) {
    const auto parsed = parse(arguments);
    // The assertion has to precede the std::get<Options> below, which would throw on an error
    // result. The streamed std::get<UsageError> is evaluated only when the assertion fails, so it
    // does not throw for a row that parsed. The empty() test guards the first row, which has no
    // arguments to index. A refused row ends the whole test, whereas a mere mismatch below lets
    // the later rows run.
    ASSERT_TRUE(std::holds_alternative<Options>(parsed))
        << "first argument: " << (arguments.empty() ? "" : arguments[0])
        << "; error: " << std::get<UsageError>(parsed).message;
    EXPECT_EQ(std::get<Options>(parsed), expected)
        << "first argument: " << (arguments.empty() ? "" : arguments[0]);
  }
}

// Errors are compared as complete text, so rewording a message or an option's expected text means
// updating rows here. The rows also fix some parsing rules: "-qh" is looked up whole, not as two
// bundled flags; "-q" and "--quiet" count as the same option, and the repeat is reported under the
// spelling used second; "--frobnicate=1" is reported without its value.
TEST(ParseOptions, RefusesInvalidCommandLinesWithTheReason) {
  const struct {
    // Numeric rows sit at the edges of a range. For "--output-limit=17179869184G" the number is
    // 2^34 and G multiplies by 2^30, giving 2^64, one past what a 64-bit size holds, so the
    // multiplication has to be checked and not only the digits.
    std::vector<std::string_view> arguments;
    // Holds the message without the "error: " prefix, as UsageError does. Doubled backslashes
    // stand for the visible escapes expected in the output. In the arguments some literals are
    // split, as in "\xff" "1", because a hex escape takes in every hex digit that follows and
    // would otherwise absorb the 1.
    std::string_view message;
  } cases[] = {
      {{"--frobnicate"}, "unknown option '--frobnicate' (see --help)"},
      {{"--frobnicate=1"}, "unknown option '--frobnicate' (see --help)"},
      {{"-x"}, "unknown option '-x' (see --help)"},
      {{"-qh"}, "unknown option '-qh' (see --help)"},
      {{"--skip"}, "option '--skip' needs a value"},
      {{"a", "--test-threads"}, "option '--test-threads' needs a value"},
      {{"--exact=yes"}, "option '--exact' takes no value"},
      {{"--test-threads", "1", "--test-threads=2"}, "option '--test-threads' given more than once"},
      {{"--list", "--list"}, "option '--list' given more than once"},
      {{"-q", "--quiet"}, "option '--quiet' given more than once"},
      {{"--test-threads", "0"}, "option '--test-threads' needs a positive integer, got '0'"},
      {{"--test-threads=many"}, "option '--test-threads' needs a positive integer, got 'many'"},
      {{"--test-threads=-1"}, "option '--test-threads' needs a positive integer, got '-1'"},
      {{"--test-threads="}, "option '--test-threads' needs a positive integer, got ''"},
      {{"--retries=-1"},
       "option '--retries' needs a whole number from 0 to 18446744073709551614, got '-1'"},
      {{"--retries=00x"},
       "option '--retries' needs a whole number from 0 to 18446744073709551614, got '00x'"},
      // One more try than that would wrap to none.
      {{"--retries=18446744073709551615"},
       "option '--retries' needs a whole number from 0 to 18446744073709551614, got "
       "'18446744073709551615'"},
      {{"--no-tests=error"}, "option '--no-tests' needs 'pass', 'warn' or 'fail', got 'error'"},
      {{"--test-threads", "99999999999999999999999"},
       "option '--test-threads' needs a positive integer, got '99999999999999999999999'"},
      {{"--timeout", "0"}, "option '--timeout' needs a positive number of seconds, got '0'"},
      {{"--timeout=-1"}, "option '--timeout' needs a positive number of seconds, got '-1'"},
      {{"--timeout=1e3"}, "option '--timeout' needs a positive number of seconds, got '1e3'"},
      {{"--timeout=inf"}, "option '--timeout' needs a positive number of seconds, got 'inf'"},
      {{"--timeout=."}, "option '--timeout' needs a positive number of seconds, got '.'"},
      {{"--timeout=1.2.3"}, "option '--timeout' needs a positive number of seconds, got '1.2.3'"},
      {{"--timeout", "99999999999"},
       "option '--timeout' needs a positive number of seconds, got '99999999999'"},
      {{"--output-limit", "0"},
       "option '--output-limit' needs a positive number of bytes, optionally followed by K, M or "
       "G (KiB, MiB, GiB), got '0'"},
      {{"--output-limit=0K"},
       "option '--output-limit' needs a positive number of bytes, optionally followed by K, M or "
       "G (KiB, MiB, GiB), got '0K'"},
      {{"--output-limit=4k"},
       "option '--output-limit' needs a positive number of bytes, optionally followed by K, M or "
       "G (KiB, MiB, GiB), got '4k'"},
      {{"--output-limit=4MiB"},
       "option '--output-limit' needs a positive number of bytes, optionally followed by K, M or "
       "G (KiB, MiB, GiB), got '4MiB'"},
      {{"--output-limit=M"},
       "option '--output-limit' needs a positive number of bytes, optionally followed by K, M or "
       "G (KiB, MiB, GiB), got 'M'"},
      {{"--output-limit=-1"},
       "option '--output-limit' needs a positive number of bytes, optionally followed by K, M or "
       "G (KiB, MiB, GiB), got '-1'"},
      {{"--output-limit=1.5M"},
       "option '--output-limit' needs a positive number of bytes, optionally followed by K, M or "
       "G (KiB, MiB, GiB), got '1.5M'"},
      {{"--output-limit=17179869184G"},
       "option '--output-limit' needs a positive number of bytes, optionally followed by K, M or "
       "G (KiB, MiB, GiB), got '17179869184G'"},
      {{"--format", "xml"},
       "option '--format' needs 'pretty', 'terse', 'json' or 'junit', got 'xml'"},
      {{"--list", "--format", "junit"},
       "option '--format junit' reports a run and cannot be used with '--list'"},
      {{"--junit="}, "option '--junit' needs a file path, got ''"},
      {{"--artifacts="}, "option '--artifacts' needs a folder path, got ''"},
      {{"--artifacts", ""}, "option '--artifacts' needs a folder path, got ''"},
      {{"--artifacts=a", "--artifacts=b"}, "option '--artifacts' given more than once"},
      {{"-Z", "gc"}, "option '-Z' needs 'unstable-options', got 'gc'"},
      {{"-Zgc"}, "option '-Z' needs 'unstable-options', got 'gc'"},
      {{"-Zunstable-options", "-Z", "unstable-options"}, "option '-Z' given more than once"},
      {{"--shuffle-seed", "-1"},
       "option '--shuffle-seed' needs an integer from 0 to 18446744073709551615, got '-1'"},
      {{"--shuffle-seed", "18446744073709551616"},
       "option '--shuffle-seed' needs an integer from 0 to 18446744073709551615, got "
       "'18446744073709551616'"},
      {{"--partition", "count:0/2"},
       "option '--partition' needs 'count:M/N' or 'hash:M/N' with 1 <= M <= N, got 'count:0/2'"},
      {{"--partition", "hash:3/2"},
       "option '--partition' needs 'count:M/N' or 'hash:M/N' with 1 <= M <= N, got 'hash:3/2'"},
      {{"--partition", "1/2"},
       "option '--partition' needs 'count:M/N' or 'hash:M/N' with 1 <= M <= N, got '1/2'"},
      {{"--partition", "count:1/"},
       "option '--partition' needs 'count:M/N' or 'hash:M/N' with 1 <= M <= N, got 'count:1/'"},
      {{"--color=blue"}, "option '--color' needs 'auto', 'always' or 'never', got 'blue'"},
      {{"--ignored", "--include-ignored"},
       "options '--ignored' and '--include-ignored' cannot be used together"},
      // What the user typed is shown escaped, so that the error stays one line on a terminal.
      {{"--test-threads=1\n2"}, "option '--test-threads' needs a positive integer, got '1\\n2'"},
      {{"--format", "\x1b[31mjson"},
       "option '--format' needs 'pretty', 'terse', 'json' or 'junit', got '\\x1b[31mjson'"},
      {{"--retries=\xff"
        "1"},
       "option '--retries' needs a whole number from 0 to 18446744073709551614, got '\\xff1'"},
      {{"--list\r\n"}, "unknown option '--list\\r\\n' (see --help)"},
      {{"-\x1b"}, "unknown option '-\\x1b' (see --help)"},
      {{"--skip",
        "--\xc2\x9b"
        "2J"},
       "option '--skip' needs a value, got the option '--\\xc2\\x9b2J' (write "
       "'--skip=--\\xc2\\x9b2J' if that is the value)"},
  };
  for (const auto& [arguments, message] : cases) {
    const auto parsed = parse(arguments);
    // Stops the test before std::get<UsageError> can throw on a command line that was wrongly
    // accepted; the streamed text tells which row it was.
    ASSERT_TRUE(std::holds_alternative<UsageError>(parsed)) << "expected error: " << message;
    EXPECT_EQ(std::get<UsageError>(parsed).message, message);
  }
}

// A forgotten value must not swallow the next option: "--junit --list" would write a file named
// "--list" and run every case.
TEST(ParseOptions, RefusesAnOptionAsTheNextArgumentsValue) {
  // Each option listed needs a value, so whichever argument follows would be a candidate for it.
  for (const std::string_view option :
       {"--skip", "--format", "--test-threads", "--timeout", "--color", "--shuffle-seed",
        "--partition", "--junit", "--artifacts"}) {
    // "--" is covered as well: although it normally ends the options, it too is refused as a
    // detached value. Only a leading "--" is treated this way here; the table of accepted command
    // lines has "--skip -x" taking "-x" as its value.
    for (const std::string_view next : {"--list", "--"}) {
      // The trailing "a" leaves a valid filter behind, so if "--skip" swallowed "--list" the rest
      // would parse and the assertion below would catch it.
      const auto parsed = parse({option, next, "a"});
      ASSERT_TRUE(std::holds_alternative<UsageError>(parsed)) << option << " " << next;
      // Comparing the text matters for options such as "--format", which would refuse "--list"
      // anyway but for another reason. For "--skip" and "--list" the hint must read "write
      // '--skip=--list'", the attached form that does accept such a value.
      EXPECT_EQ(std::get<UsageError>(parsed).message,
                "option '" + std::string(option) + "' needs a value, got the option '" +
                    std::string(next) + "' (write '" + std::string(option) + "=" +
                    std::string(next) + "' if that is the value)");
    }
  }
}

// Splits at newlines and returns views into text, so the caller must keep the underlying string
// alive. Empty lines are kept, but anything after the last newline is dropped: "a\n\nb" gives "a"
// and "".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
    lines.push_back(text.substr(0, end));
    // Steps past the newline as well; leaving it in place would make the next find return 0 for
    // ever.
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A variable of the program's own, as a suite hands one over, with a word no line can hold.
constexpr std::string_view kLongWord =
    "https://example.invalid/a/path/long/enough/that/no/line/of/the/usage/could/ever/hold/it";
// Fields not named keep their defaults, so the row has no option and a null parse, as fits a
// variable read elsewhere. The address inside variable_help is pieced together from adjacent
// literals and must stay identical to kLongWord, since the wrapping test searches for that
// constant.
constexpr OptionRow kSuiteVariables[] = {
    {.variable = "SUITE_TOOL",
     .variable_help = "the tool the suite tests, looked for beside the suite when unset; see "
                      "https://example.invalid/a/path/long/enough/that/no/line/of/the/usage/"
                      "could/ever/hold/it for more",
     .details = "Hand-written details of SUITE_TOOL."},
};

TEST(Usage, WrapsEveryLineWithinEightyColumns) {
  // Kept in a named variable because lines_of() returns views into it.
  const std::string usage = usage_text("suite", kSuiteVariables);
  for (const std::string_view line : lines_of(usage)) {
    // The word is 87 characters long, more than a full line, so it cannot meet the limit below.
    // The exact comparison demands that no other word shares its line.
    if (line.find(kLongWord) != std::string_view::npos) {
      // A word too long for any line stands alone at the help's column.
      EXPECT_EQ(line, std::string(24, ' ') + std::string(kLongWord));
      continue;
    }
    // The limit is inclusive, and size() counts bytes, which equals columns only for ASCII text.
    EXPECT_LE(line.size(), 80u) << line;
    EXPECT_FALSE(line.ends_with(' ')) << line;
  }
  // Each line takes as many words as fit; the words around the long one are kept.
  const std::string indent(24, ' ');
  // The help starts at column 24: two spaces, the ten letters of the name and twelve spaces. The
  // first line then holds 53 characters of help and ends at 77; adding " when" would reach 82, so
  // it wraps. The second line ends early because the long word cannot join it.
  EXPECT_THAT(usage,
              testing::HasSubstr("\n  SUITE_TOOL            the tool the suite tests, looked "
                                 "for beside the suite\n" +
                                 indent + "when unset; see\n" + indent + std::string(kLongWord) +
                                 "\n" + indent + "for more\n"));
}

// --help and the reference are made from the one table, so neither may leave a row out.
TEST(Usage, UsageAndReferenceNameEveryOptionAndVariable) {
  const std::string usage = usage_text("suite", kSuiteVariables);
  const std::string reference = options_markdown("suite", kSuiteVariables);
  // Begin and end come from separate calls, so option_table() must return a span over the same
  // storage each time. Copying a row copies views and function pointers, not the text.
  std::vector<OptionRow> rows(option_table().begin(), option_table().end());
  rows.insert(rows.end(), std::begin(kSuiteVariables), std::end(kSuiteVariables));
  for (const OptionRow& row : rows) {
    // A row without any help has no entry of its own, so just its long name is looked for, and
    // only in the usage.
    if (row.help.empty() && row.variable_help.empty()) {
      // An alternative spelling, named in its twin's help.
      EXPECT_THAT(usage, testing::HasSubstr("--" + std::string(row.long_name)));
      continue;
    }
    // In the usage a name is followed by its value, its long spelling or its help; in the
    // reference it closes a heading's code span.
    const auto named = [](const std::string& name) {
      // The character after the name is part of the search so that a longer name cannot stand in
      // for a shorter one: "--shuffle-seed" contains "--shuffle" but must not count as naming it.
      return testing::AnyOf(testing::HasSubstr(name + " "), testing::HasSubstr(name + ","),
                            testing::HasSubstr(name + "\n"), testing::HasSubstr(name + "`"));
    };
    for (const std::string& document : {usage, reference}) {
      // One row may carry a long name, a short name and a variable, and each one present is
      // checked separately. An empty string, or '\0' for the short name, means the row lacks it.
      if (!row.long_name.empty()) {
        EXPECT_THAT(document, named("--" + std::string(row.long_name)));
      }
      if (row.short_name != '\0') {
        EXPECT_THAT(document, named(std::string{'-', row.short_name}));
      }
      if (!row.variable.empty()) {
        EXPECT_THAT(document, named(std::string(row.variable)));
      }
    }
    // Details are expected in the reference alone, word for word, so they must not be rewrapped or
    // escaped on the way.
    if (!row.details.empty()) {
      EXPECT_THAT(reference, testing::HasSubstr(std::string(row.details)));
    }
  }
  // In the row this help begins with a small "the"; the reference is expected to capitalise it,
  // since there it opens a paragraph under the variable's own heading.
  EXPECT_THAT(reference, testing::HasSubstr("\n### `SUITE_TOOL`\n\nThe tool the suite tests, "));
}

}  // namespace
}  // namespace runner
