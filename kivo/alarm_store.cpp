/*
 * Turns an alarm into its text record and puts it in the home directory under a name made from its
 * id. store_alarm first checks the home, so that each way it can be unusable gets its own reason,
 * then hands path and record to replace_file; a failure at either stage leaves as a not_stored
 * Failure with the same opening words. The id goes into the header and the file name as given, so
 * it must have been checked before.
 */
#include "kivo/alarm_store.h"

#include <system_error>

#include "kivo/due_time.h"
#include "kivo/failure.h"
#include "kivo/quoted_value.h"
#include "support/files.h"
#include "support/text.h"

namespace kivo {

std::string alarm_record(const Alarm& alarm) {
  return "kivo-alarm 1\nid: " + alarm.id + "\ndue: " + support::utc_text(alarm.due) +
         "\ndue-unix: " + std::to_string(alarm.due.time_since_epoch().count()) +
         "\nbody-bytes: " + std::to_string(alarm.body.size()) + "\n\n" + alarm.body;
}

std::filesystem::path alarm_path(const std::filesystem::path& home, const std::string& id) {
  return home / support::path_from_text(id + ".alarm");
}

std::filesystem::path store_alarm(const std::filesystem::path& home, const Alarm& alarm) {
  const std::string where = "cannot store alarm " + quoted_value(alarm.id) + " in SPT_HOME " +
                            quoted_value(support::path_to_text(home)) + ": ";
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(home, error);
  // Checked before error, since a missing path can set error as well and would then get the
  // system's wording.
  if (status.type() == std::filesystem::file_type::not_found)
    throw Failure(FailureKind::not_stored, where + "the directory does not exist");
  if (error)
    throw Failure(FailureKind::not_stored, where + error.message());
  if (status.type() != std::filesystem::file_type::directory)
    throw Failure(FailureKind::not_stored, where + "it is not a directory");
  std::filesystem::path path = alarm_path(home, alarm.id);
  if (const support::Result<void> stored =
          support::replace_file(path, alarm_record(alarm), {.durable = true, .owner_only = true});
      !stored)
    throw Failure(FailureKind::not_stored, where + io_text(stored.error()));
  return path;
}

}  // namespace kivo
