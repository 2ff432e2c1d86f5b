#include "runner/run_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace runner {
namespace {

Options with(const std::function<void(Options&)>& change) {
  Options options;
  change(options);
  return options;
}

TEST(ResolveRunPlan, SettlesEachSettingFromTheOptionsAndTheEnvironment) {
  const RunEnvironment environment{.threads = "3",
                                   .timeout = "2.5",
                                   .retries = "2",
                                   .no_colour = "",
                                   .available_parallelism = 8,
                                   .output_shows_colour = true,
                                   .fresh_seed = 42};
  const RunPlan plain = std::get<RunPlan>(resolve_run_plan(Options{}, environment));
  EXPECT_EQ(plain.threads, 3u);
  EXPECT_EQ(plain.case_settings.time_limit, 2.5);
  EXPECT_TRUE(plain.case_settings.capture);
  EXPECT_EQ(plain.case_settings.retries, 2u);
  EXPECT_FALSE(plain.case_settings.keep_failed_home);
  EXPECT_EQ(plain.shuffle_seed, std::nullopt);
  EXPECT_TRUE(plain.report.colour);

  const RunPlan asked = std::get<RunPlan>(resolve_run_plan(with([](Options& o) {
                                                             o.test_threads = 1;
                                                             o.timeout = 9;
                                                             o.keep_home = true;
                                                             o.capture = false;
                                                             o.retries = 0;
                                                             o.shuffle = true;
                                                             o.junit_path = "out/report.xml";
                                                           }),
                                                           environment));
  EXPECT_EQ(asked.threads, 1u);
  EXPECT_EQ(asked.case_settings.time_limit, 9.0);
  EXPECT_TRUE(asked.case_settings.keep_failed_home);
  EXPECT_FALSE(asked.case_settings.capture);
  EXPECT_EQ(asked.case_settings.retries, 0u);  // the option wins, 0 included
  EXPECT_EQ(asked.shuffle_seed, 42u);          // drawn, since no seed was given
  EXPECT_EQ(asked.report.junit_file, std::filesystem::path("out/report.xml"));

  EXPECT_EQ(
      std::get<RunPlan>(resolve_run_plan(with([](Options& o) { o.shuffle_seed = 7; }), environment))
          .shuffle_seed,
      7u);
}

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
    const RunEnvironment environment{
        .no_colour = c.no_colour, .terminal = c.terminal, .output_shows_colour = c.shows_colour};
    const RunPlan plan = std::get<RunPlan>(
        resolve_run_plan(with([&](Options& o) { o.colour = c.choice; }), environment));
    EXPECT_EQ(plan.report.colour, c.colour)
        << "NO_COLOR=" << c.no_colour.value_or("(unset)")
        << " TERM=" << c.terminal.value_or("(unset)") << " terminal=" << c.shows_colour
        << " choice=" << static_cast<int>(c.choice);
  }
}

TEST(ResolveRunPlan, NamesTheSettingThatIsWrong) {
  const struct {
    RunEnvironment environment;
    std::string error;
  } cases[] = {
      {{.threads = "many"},
       "environment variable CASE_RUNNER_THREADS needs a positive integer, got 'many'"},
      {{.timeout = "0"},
       "environment variable CASE_RUNNER_TIMEOUT needs a positive number of seconds, got '0'"},
      {{.retries = "x"},
       "environment variable CASE_RUNNER_RETRIES needs a whole number from 0 "
       "to 18446744073709551614, got 'x'"},
  };
  for (const auto& c : cases) {
    const auto resolved = resolve_run_plan(Options{}, c.environment);
    ASSERT_TRUE(std::holds_alternative<UsageError>(resolved)) << c.error;
    EXPECT_EQ(std::get<UsageError>(resolved).message, c.error);
  }
}

}  // namespace
}  // namespace runner
