/*
 * Checks how options, variables and defaults combine into a plan, and which variable values are
 * refused with what message. Each test builds a RunEnvironment by hand instead of reading the
 * process, so results do not depend on the machine or its variables. Options are made either plain
 * or through a small helper that changes a default set, and both go to resolve_run_plan. The
 * outcome is a variant: tests that expect success take the plan out of it, and the refusal test
 * takes the error. Tables of cases cover colour, accepted values and refused values.
 */
#include "runner/run_plan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace runner {
namespace {

// Starts from default options and lets the callback set just the fields a case is about, so
// whatever it leaves alone still counts as not given. The callback runs before the return, so
// capturing locals by reference is fine.
Options with(const std::function<void(Options&)>& change) {
  Options options;
  change(options);
  return options;
}

// Resolves one environment twice: first with default options, so that the variables show through,
// then with options that differ from each variable, so that a value taken from the wrong source
// fails the check.
TEST(ResolveRunPlan, SettlesEachSettingFromTheOptionsAndTheEnvironment) {
  const RunEnvironment environment{.option_variables = {{"CASE_RUNNER_THREADS", "3"},
                                                        {"CASE_RUNNER_TIMEOUT", "2.5"},
                                                        {"CASE_RUNNER_OUTPUT_LIMIT", "4K"},
                                                        {"CASE_RUNNER_RETRIES", "2"},
                                                        {"CASE_RUNNER_ARTIFACTS", "from/env"}},
                                   .no_colour = "",
                                   .available_parallelism = 8,
                                   .output_shows_colour = true,
                                   .fresh_seed = 42};
  // std::get throws if the variant holds a UsageError, so an unexpected refusal fails the test
  // here rather than giving wrong values below.
  const RunPlan plain = std::get<RunPlan>(resolve_run_plan(Options{}, environment));
  EXPECT_EQ(plain.threads, 3u);
  EXPECT_EQ(plain.case_settings.run.limits.time_limit, std::chrono::duration<double>(2.5));
  // The K suffix multiplies by 1024: "4K" becomes 4 * 1024 = 4096 bytes.
  EXPECT_EQ(plain.case_settings.run.limits.output_limit, 4096u);
  EXPECT_TRUE(plain.case_settings.capture);
  EXPECT_EQ(plain.case_settings.retries, 2u);
  EXPECT_FALSE(plain.case_settings.run.keep_failed_home);
  EXPECT_EQ(plain.case_settings.artifacts, std::filesystem::path("from/env"));
  // The environment carries the fresh seed 42, but without a request to shuffle it must not reach
  // the plan.
  EXPECT_EQ(plain.shuffle_seed, std::nullopt);
  EXPECT_TRUE(plain.report.colour);

  const RunPlan asked = std::get<RunPlan>(resolve_run_plan(with([](Options& o) {
                                                             o.test_threads = 1;
                                                             o.run.limits.time_limit =
                                                                 std::chrono::seconds(9);
                                                             o.run.limits.output_limit = 1;
                                                             o.run.keep_failed_home = true;
                                                             o.artifacts = "from/option";
                                                             o.capture = false;
                                                             // Zero is also the default for retries, so this
                                                             // shows that an option counts as given by being set,
                                                             // not by being nonzero: the variable's 2 must lose.
                                                             o.retries = 0;
                                                             o.shuffle = true;
                                                             o.junit_path = "out/report.xml";
                                                           }),
                                                           environment));
  EXPECT_EQ(asked.threads, 1u);
  EXPECT_EQ(asked.case_settings.run.limits.time_limit, std::chrono::seconds(9));
  EXPECT_EQ(asked.case_settings.run.limits.output_limit, 1u);
  EXPECT_TRUE(asked.case_settings.run.keep_failed_home);
  EXPECT_EQ(asked.case_settings.artifacts, std::filesystem::path("from/option"));
  EXPECT_FALSE(asked.case_settings.capture);
  EXPECT_EQ(asked.case_settings.retries, 0u);  // the option wins, 0 included
  EXPECT_EQ(asked.shuffle_seed, 42u);          // drawn, since no seed was given
  EXPECT_EQ(asked.report.junit_file, std::filesystem::path("out/report.xml"));

  // A seed without the shuffle flag is enough to shuffle, and the given 7 is used instead of the
  // fresh 42.
  EXPECT_EQ(
      std::get<RunPlan>(resolve_run_plan(with([](Options& o) { o.shuffle_seed = 7; }), environment))
          .shuffle_seed,
      7u);
}

// Each row changes what the automatic choice looks at, or overrides it. The last three rows show
// that always wins over a dumb terminal and a set NO_COLOR, and that never wins over a terminal
// that shows colour.
TEST(ResolveRunPlan, ColoursOnlyATerminalThatShowsColourAndIsNotToldOtherwise) {
  const struct {
    bool shows_colour;
    std::optional<std::string> no_colour;
    std::optional<std::string> terminal;
    ColourChoice choice;
    bool colour;
  } cases[] = {
      {true, std::nullopt, "xterm-256color", ColourChoice::automatic, true},
      {true, "", std::nullopt, ColourChoice::automatic, true},  // an empty NO_COLOR is unset
      {true, "1", "xterm", ColourChoice::automatic, false},
      {true, std::nullopt, "dumb", ColourChoice::automatic, false},
      {true, std::nullopt, "", ColourChoice::automatic, true},
      {false, std::nullopt, "xterm", ColourChoice::automatic, false},
      {true, std::nullopt, "dumb", ColourChoice::always, true},
      {false, "1", "dumb", ColourChoice::always, true},
      {true, std::nullopt, "xterm", ColourChoice::never, false},
  };
  for (const auto& c : cases) {
    // No option variables are set here, so nothing can be refused and the result must hold a plan.
    const RunEnvironment environment{
        .no_colour = c.no_colour, .terminal = c.terminal, .output_shows_colour = c.shows_colour};
    const RunPlan plan = std::get<RunPlan>(
        resolve_run_plan(with([&](Options& o) { o.colour = c.choice; }), environment));
    // All rows share this one check, so the message prints the row's inputs to tell which one
    // failed.
    EXPECT_EQ(plan.report.colour, c.colour)
        << "NO_COLOR=" << c.no_colour.value_or("(unset)")
        << " TERM=" << c.terminal.value_or("(unset)") << " terminal=" << c.shows_colour
        << " choice=" << static_cast<int>(c.choice);
  }
}

// With no variable and no option, the thread count comes from the available parallelism and the
// other settings keep their defaults.
TEST(ResolveRunPlan, FallsBackToTheDefaultsWithoutOptionOrVariable) {
  const RunPlan plan = std::get<RunPlan>(resolve_run_plan(Options{}, {.available_parallelism = 8}));
  EXPECT_EQ(plan.threads, 8u);
  EXPECT_EQ(plan.case_settings.run, RunSettings{});  // no limits
  EXPECT_EQ(plan.case_settings.retries, 0u);
  // An empty environment reports a parallelism of 0, which is raised to 1 thread.
  EXPECT_EQ(std::get<RunPlan>(resolve_run_plan(Options{}, {})).threads, 1u);
}

// Sets one variable per row and leaves the options at their defaults, so the value seen in the
// plan can come only from that variable's text. The predicate in each row looks at the one setting
// the variable should reach.
TEST(ResolveRunPlan, TakesEachVariableAsItsOptionsValueIsTaken) {
  const struct {
    std::string_view variable;
    std::string_view value;
    std::function<bool(const RunPlan&)> taken;
  } cases[] = {
      {"CASE_RUNNER_THREADS", "5", [](const RunPlan& p) { return p.threads == 5; }},
      {"CASE_RUNNER_TIMEOUT", "0.5",
       [](const RunPlan& p) {
         // Durations of different units compare by value, and 0.5 has an exact binary form, so
         // plain equality with 500 milliseconds holds.
         return p.case_settings.run.limits.time_limit == std::chrono::milliseconds(500);
       }},
      {"CASE_RUNNER_OUTPUT_LIMIT", "1G",
       [](const RunPlan& p) {
         // G stands for 1024 cubed, so "1G" is 1 shifted left by 30, or 1073741824 bytes. The
         // shift binds tighter than the comparison.
         return p.case_settings.run.limits.output_limit == std::size_t{1} << 30;
       }},
      {"CASE_RUNNER_RETRIES", "18446744073709551614",
       [](const RunPlan& p) { return p.case_settings.retries == 18446744073709551614U; }},
      {"CASE_RUNNER_ARTIFACTS", "ci/artifacts",
       [](const RunPlan& p) { return p.case_settings.artifacts == "ci/artifacts"; }},
  };
  for (const auto& c : cases) {
    const RunEnvironment environment{
        .option_variables = {{std::string(c.variable), std::string(c.value)}}};
    const auto resolved = resolve_run_plan(Options{}, environment);
    // The message after a failed assertion is evaluated only on failure, so std::get on the error
    // does not throw when a plan was returned.
    ASSERT_TRUE(std::holds_alternative<RunPlan>(resolved))
        << c.variable << ": " << std::get<UsageError>(resolved).message;
    EXPECT_TRUE(c.taken(std::get<RunPlan>(resolved))) << c.variable << "=" << c.value;
  }
}

// A refused value and how its error shows it: as it is, or escaped to keep the error one line.
struct RefusedValue {
  // Implicit, so that a plain value in the table is shown as it is.
  RefusedValue(const char* value) : value(value), shown(value) {}
  // For values with control or non-ASCII bytes, whose form in the message differs from the raw
  // text. Both members are views, so they must refer to storage that outlives the table, as the
  // string literals here do.
  RefusedValue(std::string_view value, std::string_view shown) : value(value), shown(shown) {}

  std::string_view value;
  std::string_view shown;
};

// Covers values near the edge of what each setting accepts: zero, empty, signs, leading spaces,
// trailing text and unprintable bytes. For retries, 18446744073709551615 is refused while the
// value one below it is accepted in the test above.
TEST(ResolveRunPlan, NamesTheSettingThatIsWrong) {
  const struct {
    std::string_view variable;
    // Some literals in this column are split in two because a hex escape takes in every hex digit
    // that follows: without the split, the "1" after \xff would become part of the escape.
    std::vector<RefusedValue> values;
    std::string expected;
  } cases[] = {
      {"CASE_RUNNER_THREADS",
       {"many", "0", "", "3x", " 3", {"3\n4", "3\\n4"}},
       "a positive integer"},
      {"CASE_RUNNER_TIMEOUT",
       {"0", "", "soon", "-2", " 3", "0.0", "nan", {"\x1b[2J1", "\\x1b[2J1"}},
       "a positive number of seconds"},
      {"CASE_RUNNER_OUTPUT_LIMIT",
       {"0", "", "lots", "-2", " 3", "4 M", "4MB", "1e6", {"1M\r", "1M\\r"}},
       "a positive number of bytes, optionally followed by K, M or G (KiB, MiB, GiB)"},
      {"CASE_RUNNER_RETRIES",
       {"x",
        "",
        "-1",
        " 2",
        "1.5",
        "18446744073709551615",
        {"\xff"
         "1",
         "\\xff1"},
        {"\xc2\x9b"
         "2J",
         "\\xc2\\x9b2J"}},
       "a whole number from 0 to 18446744073709551614"},
      // Set but empty is refused rather than taken for unset: a CI variable that expanded to
      // nothing would otherwise keep nothing without a word.
      {"CASE_RUNNER_ARTIFACTS", {""}, "a folder path"},
  };
  for (const auto& c : cases) {
    for (const auto& [value, shown] : c.values) {
      const RunEnvironment environment{
          .option_variables = {{std::string(c.variable), std::string(value)}}};
      const auto resolved = resolve_run_plan(Options{}, environment);
      ASSERT_TRUE(std::holds_alternative<UsageError>(resolved)) << c.variable << "=" << shown;
      // Compares the whole message, so the variable's name, the expected form and the quoted value
      // are all fixed. A THREADS value of 3, a line break and 4 must end in "got '3\n4'" with a
      // backslash and an n, which keeps the error on one line.
      EXPECT_EQ(std::get<UsageError>(resolved).message,
                "environment variable " + std::string(c.variable) + " needs " + c.expected +
                    ", got '" + std::string(shown) + "'");
    }
  }
  // The option wins even over a variable that would be refused, 0 retries included.
  const RunEnvironment refused{.option_variables = {{"CASE_RUNNER_THREADS", "many"},
                                                    {"CASE_RUNNER_TIMEOUT", "soon"},
                                                    {"CASE_RUNNER_OUTPUT_LIMIT", "lots"},
                                                    {"CASE_RUNNER_RETRIES", "x"},
                                                    {"CASE_RUNNER_ARTIFACTS", ""}}};
  // Gives an option for each of the five bad variables. Leaving one out would let its variable be
  // parsed, and the whole plan would be refused.
  const auto resolved = resolve_run_plan(with([](Options& o) {
                                           o.test_threads = 2;
                                           o.run.limits.time_limit = std::chrono::seconds(1);
                                           o.run.limits.output_limit = 1;
                                           o.retries = 0;
                                           o.artifacts = "kept";
                                         }),
                                         refused);
  ASSERT_TRUE(std::holds_alternative<RunPlan>(resolved)) << std::get<UsageError>(resolved).message;
}

}  // namespace
}  // namespace runner
