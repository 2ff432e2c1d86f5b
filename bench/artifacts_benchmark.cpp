// What --artifacts costs. First a run of new_alarm_intake whose cases all pass: each round runs the
// suite three times, in an order that turns each round: without --artifacts (the floor), once
// more without (a second floor, whose distance from the first is what no change looks like on
// this machine), and with --artifacts into a scratch folder, which must stay empty. Against the
// kivo as built, and against fake_kivo writing BULK more bytes to each stream, since --artifacts
// copies kivo's output for a failing try and a passing one must not pay for that. Then the peak
// memory of a failing case (the largest resident size of the suite and what it starts) with
// --artifacts beside the same run without (the floor), for a fake kivo that writes 64 MiB to each
// stream, one that leaves a 1 GiB sparse file in its home, and one that leaves 8,000 nested
// folders there; median of PEAK_RUNS. Linux only, as capture_benchmark.
//
//   artifacts_benchmark [--runs N] [--bulk BYTES] [--peak-runs PEAK_RUNS]
//                                                   N rounds (default 100), BULK default 8 MiB,
//                                                   PEAK_RUNS default 5
//   artifacts_benchmark --smoke                     one tiny round of each kind, checked
//
// The suite, kivo and fake_kivo come from BUILT_BIN_new_alarm_intake, BUILT_BIN_kivo and
// BUILT_BIN_fake_kivo, as CTest sets them.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "support/environment.h"
#include "support/error.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;

// Thrown to end the program with a message, so that the scratch folder is removed on the way.
struct Failure {
  std::string message;
};

[[noreturn]] void die(std::string message) {
  throw Failure{std::move(message)};
}

fs::path built_program(std::string_view name) {
  const std::string variable = "BUILT_BIN_" + std::string(name);
  std::optional<fs::path> path = support::environment_path(variable);
  if (!path || path->empty())
    die("find " + std::string(name) + ": " + variable +
        " is not set; it names the built program, as CTest sets it");
  return *path;
}

struct Scenario {
  std::string name;
  std::vector<std::pair<std::string, std::string>> environment;
};

// One run of the suite, as the time it took and the CPU time of the suite and its kivos.
struct Sample {
  double wall_ms = 0;
  double cpu_ms = 0;
};

double children_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

Sample run_suite(const support::ToolCommand& command) {
  const double cpu_before = children_cpu_ms();
  const auto start = std::chrono::steady_clock::now();
  support::Result<support::ToolOutput> output = support::run(command);
  const std::chrono::duration<double, std::milli> wall = std::chrono::steady_clock::now() - start;
  if (!output)
    die("run new_alarm_intake: " + support::describe(output.error()));
  if (!output.value().success())
    die("new_alarm_intake failed with status " + std::to_string(output.value().status) +
        ", where every case should pass; its report:\n" + output.value().stdout_bytes.str() +
        output.value().stderr_bytes.str());
  return {wall.count(), children_cpu_ms() - cpu_before};
}

// Every entry below folder, as paths relative to it.
std::vector<std::string> entries_below(const fs::path& folder) {
  std::vector<std::string> entries;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error))
    entries.push_back(it->path().lexically_relative(folder).string());
  if (error)
    die("list the artifacts folder \"" + folder.string() + "\": " + error.message());
  return entries;
}

void check_empty(const fs::path& folder, std::size_t passing_runs) {
  const std::vector<std::string> entries = entries_below(folder);
  if (entries.empty())
    return;
  std::string listing;
  for (const std::string& entry : entries)
    listing += "\n  " + entry;
  die("--artifacts wrote into \"" + folder.string() + "\" after " + std::to_string(passing_runs) +
      " passing runs, where a run without failures writes nothing:" + listing);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

enum Series : std::size_t { kFloor, kFloorAgain, kArtifacts, kSeriesCount };
constexpr std::array<std::string_view, kSeriesCount> kSeriesNames{"floor", "floor again",
                                                                  "--artifacts"};

struct Figures {
  std::array<std::vector<double>, kSeriesCount> wall_ms;
  std::array<std::vector<double>, kSeriesCount> cpu_ms;
};

Figures measure(const fs::path& suite, const Scenario& scenario, const fs::path& artifacts,
                std::size_t rounds) {
  support::ToolCommand floor{.program = suite, .environment = scenario.environment};
  // Only the option may turn artifacts on here, so that the floor is a run without them.
  floor.unset_env("CASE_RUNNER_ARTIFACTS");
  support::ToolCommand with_artifacts = floor;
  with_artifacts.args({"--artifacts", artifacts.string()});

  Figures figures;
  std::array<Series, kSeriesCount> order{kFloor, kFloorAgain, kArtifacts};
  for (std::size_t round = 0; round < rounds; ++round) {
    for (const Series series : order) {
      const Sample sample = run_suite(series == kArtifacts ? with_artifacts : floor);
      figures.wall_ms[series].push_back(sample.wall_ms);
      figures.cpu_ms[series].push_back(sample.cpu_ms);
    }
    check_empty(artifacts, round + 1);
    std::rotate(order.begin(), order.begin() + 1, order.end());
  }
  return figures;
}

void print_figures(const Scenario& scenario, const Figures& figures, std::size_t rounds) {
  std::printf("\n%s: %zu runs of each kind, per run of the suite (ms)\n", scenario.name.c_str(),
              rounds);
  std::printf("%-12s %12s %10s %10s %12s\n", "kind", "wall median", "wall p10", "wall p90",
              "cpu median");
  for (std::size_t series = 0; series < kSeriesCount; ++series) {
    std::printf("%-12.*s %12.3f %10.3f %10.3f %12.3f\n",
                static_cast<int>(kSeriesNames[series].size()), kSeriesNames[series].data(),
                median(figures.wall_ms[series]), quantile(figures.wall_ms[series], 0.1),
                quantile(figures.wall_ms[series], 0.9), median(figures.cpu_ms[series]));
  }
  const auto difference = [&](const std::array<std::vector<double>, kSeriesCount>& ms,
                              Series series) { return median(ms[series]) - median(ms[kFloor]); };
  const double floor_wall = median(figures.wall_ms[kFloor]);
  std::printf("--artifacts - floor:   wall %+.3f ms (%+.1f%%), cpu %+.3f ms\n",
              difference(figures.wall_ms, kArtifacts),
              100 * difference(figures.wall_ms, kArtifacts) / floor_wall,
              difference(figures.cpu_ms, kArtifacts));
  std::printf("floor again - floor:   wall %+.3f ms (%+.1f%%), cpu %+.3f ms  (no change)\n",
              difference(figures.wall_ms, kFloorAgain),
              100 * difference(figures.wall_ms, kFloorAgain) / floor_wall,
              difference(figures.cpu_ms, kFloorAgain));
}

// The largest resident size, in MiB, that one run of the suite or anything it starts reaches,
// and its exit status: wait4 gives the run's own peak, where getrusage would give the largest so
// far. The suite gets this program's environment with CASE_RUNNER_ settings left out, and
// environment on top; its output goes nowhere.
std::pair<double, int> peak_of(
    const fs::path& suite, const std::vector<std::string>& arguments,
    const std::vector<std::pair<std::string, std::string>>& environment) {
  std::vector<std::string> argv_text{suite.string()};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envp_text;
  for (std::string& entry : support::environment_entries()) {
    const std::string name = entry.substr(0, entry.find('='));
    const bool replaced = std::ranges::any_of(
        environment, [&](const auto& setting) { return setting.first == name; });
    if (!name.starts_with("CASE_RUNNER_") && !replaced)
      envp_text.push_back(std::move(entry));
  }
  for (const auto& [name, value] : environment)
    envp_text.push_back(name + "=" + value);
  const auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts)
      pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
  };
  std::vector<char*> argv = pointers(argv_text);
  std::vector<char*> envp = pointers(envp_text);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0)
    die("start new_alarm_intake: " + std::generic_category().message(error));
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0)
    if (errno != EINTR)
      die("wait for new_alarm_intake: " + std::generic_category().message(errno));
  return {static_cast<double>(usage.ru_maxrss) / 1024.0,
          WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

struct PeakScenario {
  std::string name;
  std::vector<std::pair<std::string, std::string>> environment;
  // The target: a share of the floor the run with --artifacts may add, or MiB it may add.
  double allowed_share = 0;
  double allowed_mib = 0;
};

// Median peaks of a failing case without --artifacts (the floor) and with it, each kept folder
// checked for its script, in an order that turns each round.
void measure_peaks(const fs::path& suite, const PeakScenario& scenario, const fs::path& artifacts,
                   std::size_t rounds, bool print) {
  const std::vector<std::string> floor{"--exact", "stdin_body_accepted"};
  std::vector<std::string> with_artifacts = floor;
  with_artifacts.insert(with_artifacts.end(), {"--artifacts", artifacts.string()});
  std::vector<double> floor_mib;
  std::vector<double> artifacts_mib;
  for (std::size_t round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool keep = (turn + round) % 2 == 1;
      const auto [mib, status] =
          peak_of(suite, keep ? with_artifacts : floor, scenario.environment);
      if (status != 101)
        die(scenario.name + ": the failing case ended " + std::to_string(status) +
            " where 101 was expected");
      (keep ? artifacts_mib : floor_mib).push_back(mib);
    }
    if (!support::is_regular_file(artifacts / "stdin_body_accepted" / "reproduce.sh"))
      die(scenario.name + ": --artifacts kept no reproduce.sh");
  }
  if (!print)
    return;
  const double low = median(floor_mib);
  const double high = median(artifacts_mib);
  const double allowed =
      scenario.allowed_share > 0 ? low * scenario.allowed_share : scenario.allowed_mib;
  std::printf("\n%s: peak of a failing case, median of %zu runs of each kind (MiB)\n",
              scenario.name.c_str(), rounds);
  std::printf("  floor (no --artifacts) %10.1f\n  --artifacts            %10.1f\n", low, high);
  std::printf("  added %+.1f MiB (%+.1f%%); allowed %.1f MiB: %s\n", high - low,
              100 * (high - low) / low, allowed, high - low <= allowed ? "met" : "MISSED");
}

std::size_t count_option(std::string_view name, std::string_view value) {
  std::size_t count = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
  if (error != std::errc() || end != value.data() + value.size() || count == 0)
    die("read " + std::string(name) + " \"" + std::string(value) + "\": not a positive number");
  return count;
}

int benchmark_main(const std::vector<std::string_view>& args) {
  bool smoke = false;
  std::size_t rounds = 100;
  std::size_t peak_rounds = 5;
  std::size_t bulk = 8 * kMiB;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--smoke")
      smoke = true;
    else if (args[i] == "--runs" && has_value)
      rounds = count_option("--runs", args[++i]);
    else if (args[i] == "--bulk" && has_value)
      bulk = count_option("--bulk", args[++i]);
    else if (args[i] == "--peak-runs" && has_value)
      peak_rounds = count_option("--peak-runs", args[++i]);
    else
      die("unknown argument \"" + std::string(args[i]) +
          "\"; usage: artifacts_benchmark [--runs N] [--bulk BYTES] [--peak-runs N] | --smoke");
  }
  if (smoke) {
    rounds = 1;
    bulk = 64 * 1024;
    peak_rounds = 1;
  }

  const fs::path suite = built_program("new_alarm_intake");
  const std::string kivo = built_program("kivo").string();
  const std::string fake_kivo = built_program("fake_kivo").string();
  const std::vector<Scenario> scenarios{
      {.name = "kivo", .environment = {{"BUILT_BIN_kivo", kivo}}},
      {.name = "fake_kivo writing " + std::to_string(bulk) + " bytes more to each stream",
       .environment = {{"BUILT_BIN_kivo", fake_kivo},
                       {"FAKE_KIVO_AS", kivo},
                       {"FAKE_KIVO_BULK", std::to_string(bulk)}}},
  };

  support::Result<support::TempDir> scratch = support::TempDir::create();
  if (!scratch)
    die("make the artifacts folder: " + support::describe(scratch.error()));
  const fs::path artifacts = scratch.value().path();

  for (const Scenario& scenario : scenarios) {
    const Figures figures = measure(suite, scenario, artifacts, rounds);
    if (!smoke)
      print_figures(scenario, figures, rounds);
  }
  std::printf("\nartifacts folder %s after %zu passing runs with --artifacts: empty\n",
              artifacts.c_str(), rounds * scenarios.size());

  // A failing case: what kivo leaves is kept, at a cost bounded whatever its size.
  const std::size_t stream_bytes = smoke ? 64 * 1024 : 64 * kMiB;
  const std::size_t sparse_bytes = smoke ? kMiB : 1024 * kMiB;
  const std::size_t depth = smoke ? 50 : 8000;
  const std::vector<std::pair<std::string, std::string>> failing{{"BUILT_BIN_kivo", fake_kivo},
                                                                 {"FAKE_KIVO_EXIT", "3"}};
  const auto with = [&](std::string name, std::string value) {
    std::vector<std::pair<std::string, std::string>> environment = failing;
    environment.emplace_back(std::move(name), std::move(value));
    return environment;
  };
  const std::vector<PeakScenario> peaks{
      {.name = "fake_kivo writing " + std::to_string(stream_bytes) + " bytes to each stream",
       .environment = with("FAKE_KIVO_BULK", std::to_string(stream_bytes)),
       .allowed_share = 0.10},
      {.name = "fake_kivo leaving a sparse file of " + std::to_string(sparse_bytes) + " bytes",
       .environment = with("FAKE_KIVO_SPARSE", std::to_string(sparse_bytes)),
       .allowed_mib = 64},
      {.name = "fake_kivo leaving " + std::to_string(depth) + " nested folders",
       .environment = with("FAKE_KIVO_DEPTH", std::to_string(depth)),
       .allowed_mib = 64},
  };
  support::Result<support::TempDir> kept = support::TempDir::create();
  if (!kept)
    die("make the artifacts folder for failing cases: " + support::describe(kept.error()));
  for (const PeakScenario& scenario : peaks)
    measure_peaks(suite, scenario, kept.value().path(), peak_rounds, !smoke);
  if (support::Result<void> removed = kept.value().remove(); !removed)
    die("remove the artifacts folder: " + support::describe(removed.error()));
  if (support::Result<void> removed = scratch.value().remove(); !removed)
    die("remove the artifacts folder: " + support::describe(removed.error()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return benchmark_main({argv + 1, argv + argc});
  } catch (const Failure& failure) {
    (void)std::fprintf(stderr, "artifacts_benchmark: %s\n", failure.message.c_str());
    return 1;
  }
}
