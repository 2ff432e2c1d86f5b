#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace kivo {

struct Alarm {
  std::string id;
  std::chrono::sys_seconds due;
  std::string body;
};

// The stored form: a header of "name: value" lines, a blank line, then the body bytes exactly
// as given:
//   kivo-alarm 1
//   id: <id>
//   due: <UTC ISO 8601>
//   due-unix: <seconds since 1970-01-01T00:00:00Z>
//   body-bytes: <body length>
//   <empty line>
//   <body>
std::string alarm_record(const Alarm& alarm);

// Where the alarm with this id lives: <home>/<id>.alarm.
std::filesystem::path alarm_path(const std::filesystem::path& home, const std::string& id);

// Writes the alarm into home, replacing one with the same id, atomically and durably (see
// support::replace_file), readable by its owner alone (mode 0600, whatever the alarm it
// replaces had). Returns the file's path. Throws Failure
// (not_stored) when home is not an existing directory or the write fails.
std::filesystem::path store_alarm(const std::filesystem::path& home, const Alarm& alarm);

}  // namespace kivo
