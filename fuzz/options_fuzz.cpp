// The command line and the environment settings. Input: lines; "NAME=value", with NAME a
// variable the option table gives an option, sets that variable, any other line is an argument.
// Invariants: the whole line parses or is refused without a crash, every error is one line with
// no control character or invalid UTF-8, and every line, as the value of each numeric option and
// variable, is refused with an error that shows it quoted or taken as given, with nothing that
// wraps.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runner/options.h"
#include "runner/run_plan.h"
#include "support/text.h"

namespace {

using runner::Options;
using runner::RunEnvironment;
using runner::RunPlan;
using runner::UsageError;

// What a setting's text must give: refused, exactly its value, or either of those.
struct Expected {
  enum class Verdict { refuse, accept, either };
  Verdict verdict = Verdict::refuse;
  long double value = 0;  // exact for every integer up to 2^64
};

constexpr long double kSizeMax = static_cast<long double>(std::numeric_limits<std::size_t>::max());

// Plain decimal digits as a number; nullopt for anything else, "+1" and " 1" included.
std::optional<long double> digits_value(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  long double value = 0;
  for (const char c : text)
    value = value * 10 + (c - '0');  // past 2^64 only its size matters
  return value;
}

Expected whole(std::string_view text, long double lowest, long double highest) {
  const std::optional<long double> value = digits_value(text);
  if (!value || *value < lowest || *value > highest)
    return {};
  return {Expected::Verdict::accept, *value};
}

Expected positive_count(std::string_view text) {
  return whole(text, 1, kSizeMax);
}

// The count of tries is one more, so it must still fit.
Expected tries(std::string_view text) {
  Expected expected = whole(text, 0, kSizeMax - 1);
  expected.value += 1;
  return expected;
}

Expected seed(std::string_view text) {
  return whole(text, 0, 18446744073709551615.0L);
}

Expected size(std::string_view text) {
  long double unit = 1;
  if (!text.empty() && (text.back() == 'K' || text.back() == 'M' || text.back() == 'G')) {
    unit = text.back() == 'K' ? 1024.0L : text.back() == 'M' ? 1048576.0L : 1073741824.0L;
    text.remove_suffix(1);
  }
  Expected expected = whole(text, 1, kSizeMax / unit);
  expected.value *= unit;
  return expected;
}

// Decimal seconds. Forms other than D or D.D ("5.", ".5") and very long or very short limits
// may go either way, but what is taken must be the value given.
Expected seconds(std::string_view text) {
  const std::size_t point = text.find('.');
  const std::string_view units = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const bool units_ok = units.empty() || digits_value(units);
  const bool fraction_ok = fraction.empty() || digits_value(fraction);
  if (!units_ok || !fraction_ok || (units.empty() && fraction.empty()))
    return {};
  const long double value = std::strtold(std::string(text).c_str(), nullptr);
  if (!(value > 0))
    return {};
  const bool usual = !units.empty() && (point == std::string_view::npos || !fraction.empty()) &&
                     value >= 0.001L && value <= 1e6L;
  return {usual ? Expected::Verdict::accept : Expected::Verdict::either, value};
}

// Where each setting lands once resolved; nullopt when it is not set.
using Held = std::optional<long double> (*)(const RunPlan&);

struct Setting {
  std::string_view option;  // without "--"
  Expected (*reference)(std::string_view);
  Held held;
  long double tolerance;  // relative, for seconds
};

const Setting kSettings[] = {
    {"test-threads", positive_count,
     [](const RunPlan& plan) -> std::optional<long double> {
       return static_cast<long double>(plan.threads);
     },
     0},
    {"retries", tries,
     [](const RunPlan& plan) -> std::optional<long double> {
       // As the runner counts them; a wrapped count shows here.
       return static_cast<long double>(plan.case_settings.retries + 1);
     },
     0},
    {"output-limit", size,
     [](const RunPlan& plan) -> std::optional<long double> {
       const auto& limit = plan.case_settings.run.limits.output_limit;
       if (!limit)
         return std::nullopt;
       return static_cast<long double>(*limit);
     },
     0},
    {"timeout", seconds,
     [](const RunPlan& plan) -> std::optional<long double> {
       const auto& limit = plan.case_settings.run.limits.time_limit;
       if (!limit)
         return std::nullopt;
       return static_cast<long double>(limit->count());
     },
     1e-9L},
    {"shuffle-seed", seed,
     [](const RunPlan& plan) -> std::optional<long double> {
       if (!plan.shuffle_seed)
         return std::nullopt;
       return static_cast<long double>(*plan.shuffle_seed);
     },
     0},
};

// The variable the option table gives the setting's option; empty: none.
std::string_view variable_of(const Setting& setting) {
  const auto rows = runner::option_table();
  const auto row = std::ranges::find(rows, setting.option, &runner::OptionRow::long_name);
  if (row == rows.end()) {
    (void)std::fprintf(stderr, "no option --%s in the table\n",
                       std::string(setting.option).c_str());
    std::abort();
  }
  return row->variable;
}

[[noreturn]] void fail(const std::string& what, const Setting& setting, std::string_view text) {
  (void)std::fprintf(stderr, "MISMATCH: --%s '%s': %s\n", std::string(setting.option).c_str(),
                     support::printable(text).c_str(), what.c_str());
  std::abort();
}

// An error must be one line that shows as it is: no line end or other control character (C0,
// DEL, C1) and nothing but valid UTF-8. Checked here byte by byte, not with printable().
bool is_one_plain_line(std::string_view message) {
  for (std::size_t at = 0; at < message.size(); ++at) {
    const auto byte = static_cast<unsigned char>(message[at]);
    const bool c1 = byte == 0xC2 && at + 1 < message.size() &&
                    static_cast<unsigned char>(message[at + 1]) <= 0x9F;
    if (byte < 0x20 || byte == 0x7F || c1)
      return false;
  }
  return support::is_valid_utf8(message);
}

void check_error_line(const UsageError& error, std::string_view input) {
  if (error.message.empty() || !is_one_plain_line(error.message)) {
    (void)std::fprintf(stderr, "MISMATCH: for '%s' the error is not one plain line: '%s'\n",
                       support::printable(input).c_str(),
                       support::printable(error.message).c_str());
    std::abort();
  }
}

std::variant<RunPlan, UsageError> resolve(const std::vector<std::string_view>& arguments,
                                          const RunEnvironment& environment) {
  auto parsed = runner::parse_options(arguments);
  if (const auto* error = std::get_if<UsageError>(&parsed))
    return *error;
  return runner::resolve_run_plan(std::get<Options>(parsed), environment);
}

// An accepted limit must still be a deadline the clock can hold: now plus it does not wrap.
bool fits_a_deadline(long double seconds) {
  const long double now =
      std::chrono::duration<long double>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  const long double clock_max =
      std::chrono::duration<long double>(std::chrono::steady_clock::duration::max()).count();
  return now + seconds < clock_max;
}

void check(const Setting& setting, std::string_view text,
           const std::variant<RunPlan, UsageError>& result) {
  const Expected expected = setting.reference(text);
  if (const auto* error = std::get_if<UsageError>(&result)) {
    if (expected.verdict == Expected::Verdict::accept)
      fail("refused: " + error->message, setting, text);
    check_error_line(*error, text);
    // Quoted, so that an empty value shows too.
    if (error->message.find("'" + support::printable(text) + "'") == std::string::npos)
      fail("refused without showing the value: " + error->message, setting, text);
    return;
  }
  const std::optional<long double> held = setting.held(std::get<RunPlan>(result));
  if (expected.verdict == Expected::Verdict::refuse)
    fail("taken, as " + (held ? std::to_string(static_cast<double>(*held)) : "nothing"), setting,
         text);
  const long double allowed = expected.value * setting.tolerance;
  // A limit too short for its clock must not become none.
  if (!held || *held < expected.value - allowed || *held > expected.value + allowed ||
      (setting.tolerance > 0 && !(*held > 0)))
    fail("taken as " + (held ? std::to_string(static_cast<double>(*held)) : "nothing") +
             ", not as given (" + std::to_string(static_cast<double>(expected.value)) + ")",
         setting, text);
  if (setting.tolerance > 0 && !fits_a_deadline(*held))
    fail("a deadline this far wraps the clock", setting, text);
}

void check_option(const Setting& setting, std::string_view text) {
  const std::string joined = "--" + std::string(setting.option) + "=" + std::string(text);
  const std::vector<std::string_view> arguments{joined};
  check(setting, text, resolve(arguments, {}));
}

void check_variable(const Setting& setting, std::string_view text) {
  const std::string_view variable = variable_of(setting);
  if (variable.empty())
    return;
  const RunEnvironment environment{
      .option_variables = {{std::string(variable), std::string(text)}}};
  check(setting, text, runner::resolve_run_plan(Options{}, environment));
}

// The decimal numbers next to text's leading digits, the rest kept: limits are where values
// wrap, so each number found is tried with its neighbours too.
std::vector<std::string> neighbours(std::string_view text) {
  const std::size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
  if (digits == 0)
    return {};
  std::string up(text.substr(0, digits));
  std::size_t at = up.size();
  while (at > 0 && up[at - 1] == '9')
    up[--at] = '0';
  if (at == 0)
    up.insert(up.begin(), '1');
  else
    ++up[at - 1];
  std::string down(text.substr(0, digits));
  at = down.size();
  while (at > 0 && down[at - 1] == '0')
    down[--at] = '9';
  std::vector<std::string> found = {up + std::string(text.substr(digits))};
  if (at > 0) {
    --down[at - 1];
    found.push_back(down + std::string(text.substr(digits)));
  }
  return found;
}

void check_everywhere(std::string_view value) {
  for (const Setting& setting : kSettings) {
    check_option(setting, value);
    check_variable(setting, value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> arguments;
  std::vector<std::string_view> values;
  RunEnvironment environment;
  for (std::size_t at = 0; at <= input.size();) {
    const std::size_t end = std::min(input.find('\n', at), input.size());
    const std::string_view line = input.substr(at, end - at);
    at = end + 1;
    bool variable = false;
    for (const runner::OptionRow& row : runner::option_table()) {
      const std::string prefix = std::string(row.variable) + "=";
      if (row.given != nullptr && line.starts_with(prefix)) {
        environment.option_variables[std::string(row.variable)] = line.substr(prefix.size());
        values.push_back(line.substr(prefix.size()));
        variable = true;
      }
    }
    if (!variable) {
      arguments.push_back(line);
      values.push_back(line);
    }
  }
  // The whole line: refused with one plain line or taken, never a crash.
  const auto whole_line = resolve(arguments, environment);
  if (const auto* error = std::get_if<UsageError>(&whole_line))
    check_error_line(*error, input);
  for (const std::string_view value : values) {
    check_everywhere(value);
    for (const std::string& near : neighbours(value))
      check_everywhere(near);
  }
  return 0;
}
