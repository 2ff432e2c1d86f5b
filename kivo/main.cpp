#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kivo/alarm_request.h"
#include "kivo/alarm_store.h"
#include "kivo/due_time.h"
#include "kivo/failure.h"
#include "kivo/quoted_value.h"
#include "support/arguments.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/standard_streams.h"
#include "support/text.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Values in the line are escaped where they are quoted; this keeps the line one line even if
// some text (a system message, say) slipped through unescaped.
// Through the support layer, so that a Windows console shows it right whatever its code page.
void report(const std::string& line) {
  support::write_standard_stream(support::StandardStream::error,
                                 "kivo: " + support::printable(line) + "\n");
}

std::filesystem::path spt_home() {
  const std::optional<std::filesystem::path> home = support::environment_path("SPT_HOME");
  // An empty value is refused like an unset one: a name joined to an empty path would be relative
  // to the current directory.
  if (!home || home->empty()) {
    throw kivo::Failure(kivo::FailureKind::not_stored,
                        "cannot store the alarm: SPT_HOME is not set or empty; set it to the "
                        "existing directory that holds alarms");
  }
  return *home;
}

int schedule(const kivo::NewAlarmRequest& request) {
  const std::filesystem::path home = spt_home();
  const kivo::Alarm alarm{request.id, request.due, kivo::take_body(request.body)};
  const std::filesystem::path stored = kivo::store_alarm(home, alarm);
  report("NEW-ALARM-SCHEDULED id=" + alarm.id + " due=" + support::utc_text(alarm.due) +
         " file=" + kivo::quoted_value(support::path_to_text(stored)));
  return 0;
}

std::vector<std::string> arguments_after_program_name(int argc, char** argv) {
  std::vector<std::string> arguments = support::program_arguments(argc, argv);
  // argc may be 0, and erasing begin() of an empty vector is undefined.
  if (!arguments.empty())
    arguments.erase(arguments.begin());
  return arguments;
}

int run(int argc, char** argv) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const kivo::Request request = kivo::parse_request(arguments_after_program_name(argc, argv), now);
  if (const auto* new_alarm = std::get_if<kivo::NewAlarmRequest>(&request))
    return schedule(*new_alarm);
  const bool written =
      support::write_standard_stream(support::StandardStream::output, kivo::usage_text());
  return written && std::fflush(stdout) == 0 ? 0 : kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  // Lines end in LF alone on every platform, as docs/reports.md says.
  support::write_standard_streams_as_bytes();
  // An alarm being stored when kivo is stopped leaves nothing beside it.
  support::remove_files_beside_on_interrupt();
  try {
    return run(argc, argv);
  } catch (const kivo::Failure& failure) {
    switch (failure.kind()) {
      case kivo::FailureKind::usage:
        report(std::string("usage error: ") + failure.what() + " (see kivo --help)");
        return kExitUsage;
      case kivo::FailureKind::invalid_value:
        report(std::string("NEW-ALARM-INVALID: ") + failure.what());
        return kExitFailure;
      case kivo::FailureKind::not_stored:
        report(std::string("NEW-ALARM-FAILED: ") + failure.what());
        return kExitFailure;
    }
  } catch (const std::exception& error) {
    report(std::string("NEW-ALARM-FAILED: ") + error.what());
  }
  return kExitFailure;
}
