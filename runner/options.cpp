/*
 * Turns command-line words and environment values into one Options, and produces the usage text
 * and the Markdown reference, all from the single table kRows. A row joins spellings and texts
 * with a parse function that writes into Options and returns false to refuse a value.
 * parse_options splits each argument into spelling and value, finds the row and calls that
 * function; rules that span several options wait until the last argument has been read.
 * parse_variable hands an environment value to the same function, so an option and its variable
 * accept the same values. The small parsers at the top give an empty optional for bad input.
 */
#include "runner/options.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <utility>

#include "runner/backtrace.h"
#include "support/text.h"

namespace runner {
namespace {

// A whole number in plain decimal digits: "0", "3".
template <typename Number>
std::optional<Number> parse_whole(std::string_view text) {
  // from_chars skips no white space, takes no plus sign and, for the unsigned types used here, no
  // minus sign; a number too large for the type comes back as an error. Asking that it stopped at
  // the end refuses trailing text: "3x" gives nothing, while "007" gives 7.
  Number value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end)
    return std::nullopt;
  return value;
}

// A retry count whose number of tries, one more, still fits.
std::optional<std::size_t> parse_retries(std::string_view text) {
  const std::optional<std::size_t> value = parse_whole<std::size_t>(text);
  // An empty optional never equals a plain value, so a failed parse passes this test and is
  // returned as empty below. The largest count is refused because adding the first try to it would
  // wrap round to 0.
  if (value == std::numeric_limits<std::size_t>::max())
    return std::nullopt;
  return value;
}

// One below the largest count, as parse_retries takes it.
static_assert(std::numeric_limits<std::size_t>::max() == 18446744073709551615U);
// The bound is spelt out in digits, which is right only where size_t has 64 bits; the assertion
// above stops the build elsewhere, before the message could disagree with the check.
constexpr std::string_view kRetriesExpected = "a whole number from 0 to 18446744073709551614";

// Zero and text that is no number both come back empty. Callers need not tell them apart, as the
// error message names what was expected, not what was wrong.
std::optional<std::size_t> parse_positive(std::string_view text) {
  const std::optional<std::size_t> value = parse_whole<std::size_t>(text);
  if (value == std::size_t{0})
    return std::nullopt;
  return value;
}

// Longer than any run could last, and short enough for every clock to add it to now.
constexpr double kMaxSeconds = 1e9;

// A positive number of seconds in plain decimal notation: "5", "0.5", "2.25".
std::optional<std::chrono::duration<double>> parse_seconds(std::string_view text) {
  // The character check comes first because from_chars would also read a minus sign, "inf" and
  // "nan". It lets "1.2.3" through, but from_chars stops at the second dot, and the test for the
  // end of the text then refuses it.
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos)
    return std::nullopt;
  double value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  // "0" and "0.00" parse without an error and are refused here, since a limit of no time is not a
  // positive one. The upper bound itself is still accepted: "1000000000" passes, "1000000001" does
  // not.
  if (error != std::errc() || stop != end || !(value > 0) || value > kMaxSeconds)
    return std::nullopt;
  return std::chrono::duration<double>(value);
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
    // The letter is removed only when it was one of the three units. "64k" and "4KB" therefore
    // keep their letters and fail as numbers in parse_positive, and a lone "K" leaves an empty
    // text, which fails too.
    if (unit != 1)
      text.remove_suffix(1);
  }
  const std::optional<std::size_t> count = parse_positive(text);
  // Dividing first shows whether the product fits, since the multiplication itself would wrap
  // without a sign. With a 64-bit size_t and G, the limit is 17179869183: that many G is accepted,
  // one more is refused.
  if (!count || *count > SIZE_MAX / unit)
    return std::nullopt;
  // "4M" comes out as 4 * 1048576 = 4194304.
  return *count * unit;
}

// "count:M/N" or "hash:M/N" with 1 <= M <= N.
std::optional<Partition> parse_partition(std::string_view text) {
  Partition partition;
  if (text.starts_with("count:"))
    partition.method = Partition::Method::count;
  else if (text.starts_with("hash:"))
    partition.method = Partition::Method::hash;
  else
    return std::nullopt;
  // Either prefix ends at the first colon, so one removal serves both: "hash:2/5" leaves "2/5".
  text.remove_prefix(text.find(':') + 1);
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos)
    return std::nullopt;
  // The split is at the first slash, so "2/5/7" offers "5/7" as the count, which parse_positive
  // refuses. It refuses zero and an empty side as well, so both numbers are at least 1 from here
  // on.
  const auto index = parse_positive(text.substr(0, slash));
  const auto count = parse_positive(text.substr(slash + 1));
  // Only the order is left to check: "3/3" is the last part of three, "4/3" names no part. The
  // index is stored as given, counting from 1, so code that works with remainders has to allow for
  // that.
  if (!index || !count || *index > *count)
    return std::nullopt;
  partition.index = *index;
  partition.count = *count;
  return partition;
}

// For an option that takes no value.
bool set_flag(bool& flag) {
  // A flag has no value to refuse, so this returns true, and a row's parse function can be this
  // one call.
  flag = true;
  return true;
}

// Stores a parsed value; false when there is none.
template <typename Value>
bool store(std::optional<Value> parsed, std::optional<Value>& field) {
  // A failed parse empties the field as well, even if it held a value before. In parse_options
  // that does no harm, as a false result ends the parsing and the half-filled options are dropped.
  field = std::move(parsed);
  return field.has_value();
}

// Sets field to the choice value names; false when it names none.
template <typename Choice>
bool choose(std::string_view value,
            std::initializer_list<std::pair<std::string_view, Choice>> choices, Choice& field) {
  // The comparison is exact, so "JSON" does not name "json". The field is written only on a match,
  // and a refused value leaves the earlier choice in place.
  for (const auto& [name, choice] : choices) {
    if (value == name) {
      field = choice;
      return true;
    }
  }
  return false;
}

// The order of the rows is the order of both help texts, and a lookup takes the first match, so a
// spelling must occur only once. An empty value_name means the option takes no value. A row
// without help is parsed but listed among no options, and a row without any spelling only
// documents a variable and sets no parse function. A row whose function can refuse a value needs
// expected, which completes the error message.
constexpr OptionRow kRows[] = {
    {.long_name = "exact",
     .help = "match FILTERs and --skip values whole, not as parts",
     .parse = [](std::string_view, Options& o) { return set_flag(o.exact); },
     .details = "Without it a case is selected when its name contains a FILTER, and left out "
                "when it contains a `--skip` value."},
    {.long_name = "skip",
     .value_name = "FILTER",
     .repeatable = true,
     .help = "leave out the cases FILTER matches (repeatable)",
     .parse =
         [](std::string_view value, Options& o) {
           // Any text is taken, so the row has no expected text. repeatable is what lets
           // parse_options accept the option again; each use appends to the list.
           o.skips.emplace_back(value);
           return true;
         },
     .details = "A case that a positional FILTER selects and a `--skip` value matches is left "
                "out. Each `--skip` adds one more value; the cases it leaves out count as "
                "filtered out."},
    {.long_name = "ignored",
     .help = "run only the ignored cases",
     .parse =
         [](std::string_view, Options& o) {
           // This row and include-ignored write the same field, so the later of the two would win.
           // parse_options refuses the pair after its loop, going by the rows it met and not by
           // this field.
           o.ignored = IgnoredCases::only;
           return true;
         },
     .details = "A case the suite declares ignored is otherwise reported as `ignored` and not "
                "run. `--ignored` and `--include-ignored` cannot be used together."},
    {.long_name = "include-ignored",
     .help = "run the ignored cases too",
     .parse =
         [](std::string_view, Options& o) {
           o.ignored = IgnoredCases::include;
           return true;
         }},
    {.long_name = "list",
     .help = "list the selected cases instead of running them",
     .parse = [](std::string_view, Options& o) { return set_flag(o.list); },
     .details = "One `<case>: test` line per case. Nothing runs, so no run setting is read. "
                "`--list --format json` gives one `discovered` event per case with its source "
                "position, which CTest and IDEs read (see [reports.md](reports.md)); "
                "`--format junit` reports a run and cannot be used with `--list`."},
    {.long_name = "test-threads",
     .value_name = "N",
     .help = "run at most N cases at once (default: one per processor)",
     .parse = [](std::string_view value,
                 Options& o) { return store(parse_positive(value), o.test_threads); },
     .expected = "a positive integer",
     .variable = "CASE_RUNNER_THREADS",
     .variable_help = "cases run at once when --test-threads is not given",
     .given = [](const Options& o) { return o.test_threads.has_value(); },
     .details = "N is a positive whole number."},
    {.variable = kBacktraceVariable,
     .variable_help = "1 (any value but 0 or empty) adds a stack trace of the failing step to "
                      "each failure",
     .details =
         "Unset, empty or `0`: no trace, and the failure ends with a note saying how to ask for "
         "one. On Linux each frame gives its file:line where the debug information has it "
         "(GCC's libbacktrace, part of `libgcc-12-dev`). On Windows the same library reads the "
         "DWARF that g++ or clang puts into the `.exe`; a Windows build without it (see "
         "[windows.md](windows.md)) captures no trace, and the failure says so."},
    {.long_name = "timeout",
     .value_name = "SECONDS",
     .help = "stop a case's tool, and every process it started, once it has run SECONDS "
             "(decimals allowed); the case fails",
     .parse = [](std::string_view value,
                 Options& o) { return store(parse_seconds(value), o.run.limits.time_limit); },
     .expected = "a positive number of seconds",
     .variable = "CASE_RUNNER_TIMEOUT",
     .variable_help = "the time limit per case when --timeout is not given; none without either",
     .given = [](const Options& o) { return o.run.limits.time_limit.has_value(); },
     .details = "The failure says what was stopped and ends with what the tool wrote before the "
                "stop. A positive number in plain decimal notation (`30`, `0.5`), at most 10^9. "
                "See [limits-and-interrupts.md](limits-and-interrupts.md)."},
    {.long_name = "output-limit",
     .value_name = "SIZE",
     .help = "stop a case's tool, and every process it started, once it has written more than "
             "SIZE bytes to standard output or to standard error (K, M, G: KiB, MiB, GiB); the "
             "case fails",
     .parse = [](std::string_view value,
                 Options& o) { return store(parse_size(value), o.run.limits.output_limit); },
     .expected = kSizeExpected,
     .variable = "CASE_RUNNER_OUTPUT_LIMIT",
     .variable_help = "the output limit per stream when --output-limit is not given; none "
                      "without either",
     .given = [](const Options& o) { return o.run.limits.output_limit.has_value(); },
     .details = "The case keeps exactly the first SIZE bytes of the stream that ran over. A "
                "positive whole number, optionally followed by `K`, `M` or `G` (`4096`, `64K`, "
                "`4M`). See [limits-and-interrupts.md](limits-and-interrupts.md)."},
    {.long_name = "no-capture",
     .help = "let cases write straight to standard output (also spelt --nocapture)",
     .parse =
         [](std::string_view, Options& o) {
           o.capture = false;
           return true;
         }},
    {.long_name = "nocapture",
     .parse =
         [](std::string_view, Options& o) {
           // A second row for the setting above, without help so that the texts list one spelling
           // only. Repeats are looked for row by row, so --no-capture and --nocapture may stand
           // together, while either one given twice is an error.
           o.capture = false;
           return true;
         }},
    {.long_name = "show-output",
     .help = "show the output of passing cases too",
     .parse = [](std::string_view, Options& o) { return set_flag(o.show_output); },
     .details = "In the pretty and terse reports in a `successes` section, and in JSON as the "
                "`stdout` of `ok` events, as libtest writes it (a flaky pass's includes its "
                "failed tries)."},
    {.long_name = "format",
     .value_name = "pretty|terse|json|junit",
     .help = "one line per case, one character per case, one JSON event per line, or a JUnit "
             "XML document at the end",
     .parse =
         [](std::string_view value, Options& o) {
           // Writing out the default still counts as giving the option: with "--quiet --format
           // pretty" the report stays pretty, because parse_options asks whether this row was met,
           // not whether the format changed.
           return choose(value,
                         {{"pretty", ReportFormat::pretty},
                          {"terse", ReportFormat::terse},
                          {"json", ReportFormat::json},
                          {"junit", ReportFormat::junit}},
                         o.format);
         },
     .expected = "'pretty', 'terse', 'json' or 'junit'",
     .details = "`pretty` is the default. [reports.md](reports.md) describes each format."},
    {.long_name = "junit",
     .value_name = "PATH",
     .help = "also write a JUnit XML report to PATH, replaced whole (a link there is replaced "
             "itself; a device or FIFO is written into)",
     .parse =
         [](std::string_view value, Options& o) {
           // "--junit=" and an empty next argument both arrive as an empty value. parse_options
           // lets them through, so the refusal has to happen here.
           if (value.empty())
             return false;
           o.junit_path = std::string(value);
           return true;
         },
     .expected = "a file path",
     .details =
         "The same document as `--format junit`, beside the normal report. It is written to a "
         "temporary file beside `PATH` and renamed over it; a regular file's permissions are "
         "kept. On Windows the running system decides what is a device: a path that "
         "`GetFullPathNameW` turns into `\\\\.\\...` (`NUL` in any spelling it accepts, `CON`, "
         "`CONOUT$`, a named pipe) is written into, and anything else is replaced as a file.\n"
         "\n"
         "A path that cannot take the file is an `error:` line and status 101 before the first "
         "case runs (a file is created and removed beside it; a device other than a named pipe "
         "is opened and closed), or after the report should the final write still fail."},
    {.long_name = "report-time",
     .help = "show how long each case took",
     .parse = [](std::string_view, Options& o) { return set_flag(o.report_time); },
     .details = "Each result line carries the case's time: "
                "`test stdin_body_accepted ... ok <0.012s>`."},
    {.long_name = "fail-fast",
     .help = "start no case after the first failure",
     .parse = [](std::string_view, Options& o) { return set_flag(o.fail_fast); },
     .details = "The cases already running finish and are reported; the rest count as filtered "
                "out."},
    {.long_name = "shuffle",
     .help = "start the cases in a random order; its seed is printed",
     .parse = [](std::string_view, Options& o) { return set_flag(o.shuffle); },
     .details = "The report starts with `shuffle seed: N`; `--shuffle-seed N` replays that "
                "order."},
    {.long_name = "shuffle-seed",
     .value_name = "N",
     .help = "start the cases in the order seed N gives (0 to 2^64-1)",
     .parse =
         [](std::string_view value, Options& o) {
           // parse_whole and not parse_positive, because 0 is a seed like any other. shuffle is
           // switched on only once the seed is stored, so a seed alone is enough to shuffle and
           // "--shuffle" beside it changes nothing.
           if (!store(parse_whole<std::uint64_t>(value), o.shuffle_seed))
             return false;
           o.shuffle = true;
           return true;
         },
     .expected = "an integer from 0 to 18446744073709551615",
     .details = "The order is SplitMix64 driving Fisher-Yates, so a seed gives the same order on "
                "every platform."},
    {.long_name = "partition",
     .value_name = "count:M/N|hash:M/N",
     .help = "run part M of N of the selected cases: every Nth by position, or by a hash of the "
             "name (FNV-1a 64)",
     .parse = [](std::string_view value,
                 Options& o) { return store(parse_partition(value), o.partition); },
     .expected = "'count:M/N' or 'hash:M/N' with 1 <= M <= N",
     .details = "M counts from 1. `hash` takes FNV-1a 64 of the name modulo N, the same in every "
                "build. The other cases count as filtered out; over M = 1..N each case runs "
                "exactly once."},
    {.long_name = "keep-home",
     .help = "keep the temporary home of each failing case and print its path",
     .parse = [](std::string_view, Options& o) { return set_flag(o.run.keep_failed_home); },
     .details = "The notice is `test <case>: kept the temporary home: <absolute path>`; passing "
                "cases still remove theirs. A home kept and announced before an interrupt stays "
                "after it; a case whose tool the interrupt stops has not failed, and keeps "
                "nothing."},
    {.long_name = "artifacts",
     .value_name = "DIR",
     .help = "keep what each failing try leaves in DIR/CASE: a copy of its home, the tool's "
             "output and a script that reruns it",
     .parse =
         [](std::string_view value, Options& o) {
           // The given function below reads an empty path as "not given", so an empty value
           // accepted here would look as if the option had never been used.
           if (value.empty())
             return false;
           o.artifacts = support::path_from_text(value);
           return true;
         },
     .expected = "a folder path",
     .variable = "CASE_RUNNER_ARTIFACTS",
     .variable_help = "the artifacts folder when --artifacts is not given; an empty value is "
                      "refused",
     .given = [](const Options& o) { return !o.artifacts.empty(); },
     .details =
         "`DIR` is made when missing, before the first case (an `error:` line and status 101 "
         "when it cannot be). Passing cases write nothing. A case's folder, `DIR/<case>/` (with "
         "`try-N/` below it when the case may be tried more than once), is written under a "
         "temporary name in `DIR` and put in place only when whole, replacing one from an "
         "earlier run (a link in its place is replaced itself); should the writing fail or an "
         "interrupt come, the earlier folder is left as it was, and the notice says so. A try "
         "whose artifacts cannot be written says so in a notice and keeps its verdict. What the "
         "folder holds, "
         "and how its `reproduce.sh` (`reproduce.ps1` on Windows) is run, is in "
         "[reports.md](reports.md#artifacts)."},
    {.long_name = "retries",
     .value_name = "N",
     .help = "run a failing case again, up to N more times, each time with a fresh home; one "
             "that then passes is reported as flaky",
     .parse = [](std::string_view value,
                 Options& o) { return store(parse_retries(value), o.retries); },
     .expected = kRetriesExpected,
     .variable = "CASE_RUNNER_RETRIES",
     .variable_help = "more tries for a failing case when --retries is not given; 0 without "
                      "either",
     .given = [](const Options& o) { return o.retries.has_value(); },
     .details = "N is a whole number from 0 to 18446744073709551614 (one more try must still be "
                "countable). A pass on a later try reads "
                "`test x ... ok (flaky: passed on try 2 of 3)`, and a `flaky:` line before the "
                "result names each such case. A case that fails every try shows each try's "
                "failure under `try N of M:`. How JSON and JUnit carry the tries is in "
                "[reports.md](reports.md#tries)."},
    {.long_name = "no-tests",
     .value_name = "pass|warn|fail",
     .help = "when no case is selected to run: pass (the default), say so on standard error, or "
             "fail with status 101",
     .parse =
         [](std::string_view value, Options& o) {
           // A refused word leaves no_tests as it was, since choose writes only on a match.
           return choose(
               value, {{"pass", NoCases::pass}, {"warn", NoCases::warn}, {"fail", NoCases::fail}},
               o.no_tests);
         },
     .expected = "'pass', 'warn' or 'fail'",
     .details = "`warn` prints `warning: no cases to run: ...` on standard error; `fail` prints "
                "`error: no cases to run: ...` and ends with status 101, so a mistyped filter "
                "cannot pass in CI."},
    // Settled once --format is known, which takes precedence.
    {.long_name = "quiet",
     .short_name = 'q',
     .help = "the same as --format terse",
     .parse = [](std::string_view, Options&) { return true; },
     .details = "A `--format` given too wins, whatever the order."},
    {.long_name = "color",
     .value_name = "auto|always|never",
     .help = "colour outcomes on a terminal (auto), always or never",
     .parse =
         [](std::string_view value, Options& o) {
           return choose(value,
                         {{"auto", ColourChoice::automatic},
                          {"always", ColourChoice::always},
                          {"never", ColourChoice::never}},
                         o.colour);
         },
     .expected = "'auto', 'always' or 'never'",
     .details = "`auto`, the default, never colours when `NO_COLOR` is set and not empty or when "
                "`TERM` is `dumb`."},
    {.long_name = "help",
     .short_name = 'h',
     .help = "show this usage",
     .parse = [](std::string_view, Options& o) { return set_flag(o.help); }},
    {.long_name = "help-markdown",
     .help = "show every option and variable as a Markdown reference",
     .parse = [](std::string_view, Options& o) { return set_flag(o.help_markdown); },
     .details = "This document is its output."},
    {.long_name = "version",
     .help = "show the program's name and version",
     .parse = [](std::string_view, Options& o) { return set_flag(o.version); },
     .details = "The version is CMake's `project()` one."},
    // IDE adapters pass "-Z unstable-options" before "--format json"; nothing here is unstable.
    {.short_name = 'Z',
     .value_name = "unstable-options",
     .help = "accepted and ignored (IDE adapters pass it)",
     .parse = [](std::string_view value, Options&) { return value == "unstable-options"; },
     .expected = "'unstable-options'",
     .details = "Also spelt `-Zunstable-options`."},
    {.variable = "NO_COLOR", .variable_help = "when set and not empty, --color auto never colours"},
    {.variable = "TERM", .variable_help = "when dumb, --color auto never colours"},
};

// kRows mixes options with rows that only describe a variable. Both spellings have to be asked
// about, as the row for -Z has no long name.
bool is_option(const OptionRow& row) {
  return !row.long_name.empty() || row.short_name != '\0';
}

// The result points into kRows, which lives as long as the program, so rows can be told apart by
// address; the duplicate check in parse_options relies on that. An argument such as "--=x" brings
// an empty name here, and without the first test it would match the first row that has no long
// name, which is a variable's.
const OptionRow* find_long(std::string_view name) {
  if (name.empty())
    return nullptr;  // variables and short options have no long spelling
  const auto found = std::ranges::find(kRows, name, &OptionRow::long_name);
  return found == std::end(kRows) ? nullptr : &*found;
}

// As with the long names, the empty value marks a row that has none. Without the first test a zero
// character would match the first row of the table, which has no short name.
const OptionRow* find_short(char name) {
  if (name == '\0')
    return nullptr;  // the rows without a short spelling
  const auto found = std::ranges::find(kRows, name, &OptionRow::short_name);
  return found == std::end(kRows) ? nullptr : &*found;
}

// Text from the command line or environment, quoted so that an empty one shows, and escaped
// so that the error stays one line.
std::string in_quotes(std::string_view text) {
  return "'" + support::printable(text) + "'";
}

UsageError bad_value(std::string_view spelling, std::string_view expected, std::string_view got) {
  // The spelling is the one typed, without the value: "--timeout=abc" gives "option '--timeout'
  // needs a positive number of seconds, got 'abc'".
  return {"option " + in_quotes(spelling) + " needs " + std::string(expected) + ", got " +
          in_quotes(got)};
}

constexpr std::size_t kUsageWidth = 80;

// Appends text's words to lines of at most kUsageWidth columns, each further line indented by
// column; the first continues a line already column wide. A word too long for its line stands
// alone on one.
void append_wrapped(std::string& lines, std::string_view text, std::size_t column) {
  // The count starts at column because the caller has already filled the line that far. line_empty
  // means no word has been placed on the current line yet, so the next one needs neither a space
  // nor a break before it; this is also what lets an overlong word stand instead of breaking the
  // line again and again. Lengths are in bytes, which match columns for plain ASCII text.
  std::size_t line_length = column;
  bool line_empty = true;
  while (!text.empty()) {
    // With no space left, find gives npos, and the minimum makes the last word run to the end. The
    // second minimum keeps the removal from going one past the end when no space follows.
    const std::size_t word_end = std::min(text.find(' '), text.size());
    const std::string_view word = text.substr(0, word_end);
    text.remove_prefix(std::min(word_end + 1, text.size()));
    // Two spaces in a row yield an empty word between them; skipping it makes any run of spaces
    // count as one.
    if (word.empty())
      continue;
    // The 1 is for the space that would come before the word. A line of exactly 80 is allowed: at
    // 74 columns a word of 5 still fits (74 + 1 + 5), and one of 6 starts a new line.
    if (!line_empty && line_length + 1 + word.size() > kUsageWidth) {
      lines += '\n';
      lines.append(column, ' ');
      line_length = column;
      line_empty = true;
    }
    if (!line_empty) {
      lines += ' ';
      ++line_length;
    }
    lines += word;
    line_length += word.size();
    line_empty = false;
  }
  // Written even when the text had no words, so a caller that wants a blank line after an entry
  // adds just one more line break.
  lines += '\n';
}

// Writes label, then help from column on, wrapped; a label too wide for the column stands on a
// line of its own.
void append_entry(std::string& text, std::string_view label, std::string_view help,
                  std::size_t column) {
  text += label;
  // The comparison is strict so that at least one space parts the label from its help. With column
  // 26, "      --skip FILTER" is 19 wide and gets 7 spaces; a label of 26 would touch the help and
  // moves it to the next line.
  if (label.size() < column) {
    text.append(column - label.size(), ' ');
  } else {
    text += '\n';
    text.append(column, ' ');
  }
  append_wrapped(text, help, column);
}

// "  -h, --help", "      --skip FILTER", "  -Z unstable-options".
std::string option_label(const OptionRow& row) {
  std::string label = "  ";
  if (row.short_name != '\0') {
    label += '-';
    label += row.short_name;
    if (!row.long_name.empty())
      label += ", ";
  } else {
    // As wide as "-h, ", so long names line up whether or not the row has a short one.
    label += "    ";
  }
  if (!row.long_name.empty())
    label += "--" + std::string(row.long_name);
  if (!row.value_name.empty())
    label += " " + std::string(row.value_name);
  return label;
}

// Where each section's help starts.
constexpr std::size_t kOptionHelpColumn = 26;
constexpr std::size_t kVariableHelpColumn = 24;

constexpr std::string_view kSelectionNote =
    "Runs the cases whose names contain any FILTER, or every case when none is given.";
// This describes the check parse_options makes on a value taken from the next argument; the two
// have to change together.
constexpr std::string_view kValueNote =
    "A value that starts with -- is taken only in the --option=VALUE spelling.";
// Each element is one paragraph, and the comma is what parts them: without it the adjacent
// literals would join into one. usage_text wraps these and options_markdown prints them as they
// are, so they hold no line breaks, which append_wrapped would count as part of a word.
constexpr std::string_view kSupervisionNotes[] = {
    "A tool that has exited while a process it started still holds its output open is waited "
    "for, with a notice after a second. When a run ends, processes the tool left running are "
    "stopped before its home is removed.",
    "Interrupts (Ctrl-C, SIGTERM, SIGHUP; Ctrl-Break or closing the console on Windows) stop "
    "every running tool with the processes it started and remove every home but those "
    "--keep-home kept and announced before them; the runner then "
    "ends as the signal would have ended it (status 0xC000013A on Windows). A second interrupt "
    "during that clean-up ends it at once.",
};

// A row's help as a sentence of the reference: "run the cases" becomes "Run the cases.".
void append_sentence(std::string& text, std::string_view help) {
  // Only an ASCII small letter is changed, whatever the locale; a help that starts with a digit,
  // such as the one for the backtrace variable, stays as it is. The full stop is added here, so a
  // help text in the table must not end in one.
  std::string sentence(help);
  if (!sentence.empty() && sentence.front() >= 'a' && sentence.front() <= 'z')
    sentence.front() = static_cast<char>(sentence.front() - 'a' + 'A');
  text += sentence + ".\n";
}

}  // namespace

// The span refers to the table itself, not to a copy, and stays valid for the whole run.
std::span<const OptionRow> option_table() {
  return kRows;
}

// Reads the arguments once, left to right, and stops at the first error, so the result is either a
// complete Options or a single message. The environment is not consulted here; variables come in
// through parse_variable.
std::variant<Options, UsageError> parse_options(std::span<const std::string_view> arguments) {
  Options options;
  // Every row met so far, by address. It serves twice: to find repeats inside the loop, and for
  // the rules after it, which need to know what was given and not just which values resulted.
  std::vector<const OptionRow*> seen;
  // A name missing from the table turns into a null pointer, which seen never holds, so a misspelt
  // name here would quietly answer false. Keep the names in step with kRows.
  const auto was_seen = [&](std::string_view long_name) {
    return std::ranges::find(seen, find_long(long_name)) != seen.end();
  };
  bool only_filters_follow = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    // An empty argument and a lone "-" are filters as well. The flag is tested first so that after
    // "--" even "--list" is taken as a filter.
    if (only_filters_follow || argument == "-" || !argument.starts_with('-')) {
      options.filters.emplace_back(argument);
      continue;
    }
    // Only the first "--" is a marker; a second one is caught by the branch above and becomes a
    // filter.
    if (argument == "--") {
      only_filters_follow = true;
      continue;
    }
    // An optional, because "--junit=" with an empty value must differ from "--junit" with none:
    // the first is judged by the row's parse function, the second takes the next argument.
    std::string_view spelling = argument;
    std::optional<std::string_view> inline_value;
    const OptionRow* option = nullptr;
    if (argument.starts_with("--")) {
      // The split is at the first equals sign, so the value may hold more of them: "--skip=a=b"
      // skips "a=b".
      if (const auto equals = argument.find('='); equals != std::string_view::npos) {
        spelling = argument.substr(0, equals);
        inline_value = argument.substr(equals + 1);
      }
      option = find_long(spelling.substr(2));
    } else {
      // The second character exists: a lone "-" went to the filters above, so at least two
      // characters are left.
      option = find_short(argument[1]);
      // A short option's value may follow it in the same word: "-Zunstable-options".
      if (option != nullptr && argument.size() > 2) {
        if (option->value_name.empty()) {
          // spelling still holds the whole word here, so the message names '-qh' and not just
          // '-q'.
          option = nullptr;  // "-qh" is no option
        } else {
          // Everything after the letter is the value, an equals sign included:
          // "-Z=unstable-options" passes on "=unstable-options", which the row then refuses.
          spelling = argument.substr(0, 2);
          inline_value = argument.substr(2);
        }
      }
    }
    if (option == nullptr)
      return UsageError{"unknown option " + in_quotes(spelling) + " (see --help)"};
    // Rows are compared, not spellings, so "-q --quiet" is a repeat. The test has to come before
    // the row is added, or each option would find itself.
    if (!option->repeatable && std::ranges::find(seen, option) != seen.end())
      return UsageError{"option " + in_quotes(spelling) + " given more than once"};
    seen.push_back(option);
    std::string_view value;
    if (!option->value_name.empty()) {
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < arguments.size()) {
        // Moving i on uses up the argument, so the loop does not take it for a filter or an
        // option. Only a value with two dashes is stopped below: "--skip -x" skips "-x".
        value = arguments[++i];
        // Most likely a forgotten value: "--junit --list" would write a file named "--list".
        if (value.starts_with("--")) {
          return UsageError{"option " + in_quotes(spelling) + " needs a value, got the option " +
                            in_quotes(value) + " (write " +
                            in_quotes(std::string(spelling) + "=" + std::string(value)) +
                            " if that is the value)"};
        }
      } else {
        return UsageError{"option " + in_quotes(spelling) + " needs a value"};
      }
    } else if (inline_value) {
      // Reached by long flags such as "--list=yes". A short flag with text attached has already
      // been turned into an unknown option above.
      return UsageError{"option " + in_quotes(spelling) + " takes no value"};
    }
    // A flag's function gets an empty value. The first refusal ends the parsing, so whatever was
    // stored up to then is not returned.
    if (!option->parse(value, options))
      return bad_value(spelling, option->expected, value);
  }
  if (was_seen("ignored") && was_seen("include-ignored"))
    return UsageError{"options '--ignored' and '--include-ignored' cannot be used together"};
  // This goes by the resulting format, as listing with "--format json" is allowed. It is tested
  // after the loop because the two options may come in either order.
  if (options.list && options.format == ReportFormat::junit)
    return UsageError{"option '--format junit' reports a run and cannot be used with '--list'"};
  // The parse function of --quiet changes nothing; its effect is decided here, once it is known
  // whether --format came before or after it. "-q" counts too, being the same row.
  if (was_seen("quiet") && !was_seen("format"))
    options.format = ReportFormat::terse;
  return options;
}

// The row needs a variable name and a parse function, so a row that merely documents a variable
// must not be passed. Nothing here asks whether the option was given: a call that succeeds
// overwrites the option's value, so the option wins only if the caller leaves the call out. An
// empty value is parsed like any other; for CASE_RUNNER_TIMEOUT it is refused.
std::optional<UsageError> parse_variable(const OptionRow& row, std::string_view value,
                                         Options& options) {
  if (row.parse(value, options))
    return std::nullopt;
  return UsageError{"environment variable " + std::string(row.variable) + " needs " +
                    std::string(row.expected) + ", got " + in_quotes(value)};
}

// extra_variables holds the caller's own rows, which are listed after those of kRows and only
// under the environment, even if one of them had an option spelling.
std::string usage_text(std::string_view program, std::span<const OptionRow> extra_variables) {
  std::string text = "Usage: " + std::string(program) + " [OPTIONS] [FILTERS...]\n\n";
  append_wrapped(text, kSelectionNote, 0);
  text += "\nOptions:\n";
  // Two kinds of row drop out: those that only describe a variable, and alternative spellings
  // without help, such as nocapture.
  for (const OptionRow& row : kRows)
    if (is_option(row) && !row.help.empty())
      append_entry(text, option_label(row), row.help, kOptionHelpColumn);
  text += '\n';
  append_wrapped(text, kValueNote, 0);
  text += "\nEnvironment:\n";
  // A row with both an option and a variable, such as test-threads, appears in this list as well
  // as in the one above, each time with the text meant for it. The table is wrapped in a span by
  // hand because both elements of the list need one type.
  for (const std::span<const OptionRow> rows : {std::span<const OptionRow>(kRows), extra_variables})
    for (const OptionRow& row : rows)
      if (!row.variable.empty() && !row.variable_help.empty())
        append_entry(text, "  " + std::string(row.variable), row.variable_help,
                     kVariableHelpColumn);
  // append_wrapped has already ended the line before, so this single break leaves a blank line
  // between paragraphs.
  for (const std::string_view paragraph : kSupervisionNotes) {
    text += '\n';
    append_wrapped(text, paragraph, 0);
  }
  return text;
}

// Draws on the same rows and notes as usage_text, but adds the details and leaves the lines
// unwrapped, as Markdown flows paragraphs itself.
std::string options_markdown(std::string_view program, std::span<const OptionRow> extra_variables) {
  const std::string name(program);
  std::string text = "# Options and environment of " + name +
                     "\n"
                     "\n"
                     "<!-- Made by `" +
                     name +
                     " --help-markdown` from the option table; edit that and run "
                     "`scripts/check-docs --fix`. -->\n"
                     "\n"
                     "```text\n"
                     "Usage: " +
                     name +
                     " [OPTIONS] [FILTERS...]\n"
                     "```\n"
                     "\n" +
                     std::string(kSelectionNote) + "\n\n" + std::string(kValueNote) +
                     " So `--junit=--odd-name.xml` names that file, and `--junit --list` is an "
                     "error rather than a report named `--list`. An option given twice is an "
                     "error, but for `--skip`.\n"
                     "\n"
                     "## Options\n";
  for (const OptionRow& row : kRows) {
    // The same test as in usage_text, so both texts list the same options.
    if (!is_option(row) || row.help.empty())
      continue;
    const std::string label = option_label(row);
    // The label is indented for the usage columns, and a heading must not be: "      --skip
    // FILTER" becomes "--skip FILTER". A character other than a space is sure to be found, since
    // is_option has shown that the row has a name.
    text += "\n### `" + label.substr(label.find_first_not_of(' ')) + "`\n\n";
    append_sentence(text, row.help);
    if (!row.details.empty())
      text += "\n" + std::string(row.details) + "\n";
    if (!row.variable.empty()) {
      // Only rows that are options get this far, so the variable named here stands in for the
      // option just described.
      text += "\nWhen the option is not given, `" + std::string(row.variable) +
              "` is read as its value.\n";
    }
  }
  text += "\n## Environment\n";
  for (const std::span<const OptionRow> rows :
       {std::span<const OptionRow>(kRows), extra_variables}) {
    for (const OptionRow& row : rows) {
      if (row.variable.empty() || row.variable_help.empty())
        continue;
      text += "\n### `" + std::string(row.variable) + "`\n\n";
      append_sentence(text, row.variable_help);
      // For an option the details already stand in its own section, so the entry points there
      // instead of repeating them. A row that is only a variable, such as the one for the
      // backtrace, has its details printed here and nowhere else.
      if (is_option(row)) {
        const std::string label = option_label(row);
        text += "\nIts value is read as `" + label.substr(label.find_first_not_of(' ')) +
                "` reads it, and the option wins; a value it refuses is an `error:` line "
                "naming the variable.\n";
      } else if (!row.details.empty()) {
        text += "\n" + std::string(row.details) + "\n";
      }
    }
  }
  text += "\n## Held output, leftovers and interrupts\n";
  for (const std::string_view paragraph : kSupervisionNotes)
    text += "\n" + std::string(paragraph) + "\n";
  text += "\nSee [limits-and-interrupts.md](limits-and-interrupts.md).\n";
  return text;
}

}  // namespace runner
