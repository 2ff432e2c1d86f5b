/*
 * Runs due_time against fixed times, so results are exact: accepted delays, malformed or oversized
 * ones, and the last second allowed.
 */
#include "kivo/due_time.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kivo/failure.h"

namespace kivo {
namespace {

using ::testing::HasSubstr;

using std::chrono::seconds;
using std::chrono::sys_seconds;

constexpr sys_seconds kNow{seconds{1797324943}};  // 2026-12-15T08:55:43Z

TEST(DueTime, CountsTheDelayFromNow) {
  const struct {
    std::string_view when;
    seconds delay;
  } cases[] = {
      {"+1s", seconds{1}},      {"+90m", seconds{5400}}, {"+1h", seconds{3600}},
      {"+2d", seconds{172800}}, {"+007s", seconds{7}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(due_time(c.when, kNow), kNow + c.delay) << c.when;
  }
}

TEST(DueTime, RejectsMalformedAndOutOfRangeValues) {
  // The digit in +١h lies outside ASCII, so its UTF-8 bytes fail the 0 to 9 check.
  // 18446744073709551616 is 2 to the 64th, one past the largest count; 3000000000 days parse but
  // come to 259200000000000 seconds, more than the room left.
  const std::string_view cases[] = {
      "",
      "1h",
      "+",
      "+h",
      "+1",
      "+0h",
      "+-1h",
      "+1H",
      "+1w",
      "+1.5h",
      "+ 1h",
      "+1hh",
      "+1h ",
      "+0x10s",
      "-1h",
      "+١h",
      "+18446744073709551616s",  // past 64 bits
      "+3000000000d",            // fits, but lands after year 9999
  };
  for (std::string_view when : cases) {
    try {
      due_time(when, kNow);
      ADD_FAILURE() << "accepted " << when;
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.kind(), FailureKind::invalid_value) << when;
      EXPECT_THAT(std::string(failure.what()), HasSubstr("when \"" + std::string(when) + "\""))
          << failure.what();
    }
  }
}

TEST(DueTime, AcceptsUpToTheLastSecondOfYear9999) {
  const sys_seconds epoch{};
  // From the epoch the count equals the due time, so 253402300799 is accepted and one more is not;
  // from the limit itself the room is 0, and even +1s is too far.
  EXPECT_EQ(due_time("+253402300799s", epoch), kLatestDueTime);
  EXPECT_THROW(due_time("+253402300800s", epoch), Failure);
  EXPECT_THROW(due_time("+1s", kLatestDueTime), Failure);
}

}  // namespace
}  // namespace kivo
