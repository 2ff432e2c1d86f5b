/*
 * Checks the record's exact bytes and then what store_alarm does to a real scratch directory: the
 * path it returns, the content it leaves, the entries and permissions there, and the Failure it
 * throws for an unusable home. Expected file contents come from alarm_record, whose own format the
 * first test pins against literal text.
 */
#include "kivo/alarm_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "kivo/failure.h"
#include "support/files.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"

namespace kivo {
namespace {

using ::testing::HasSubstr;

using namespace std::string_literals;
using std::chrono::seconds;
using std::chrono::sys_seconds;

TEST(AlarmStore, RecordHoldsDueTimeAndExactBody) {
  // The body is 7 bytes: a, CR, LF, NUL, b, LF, LF. The s suffix keeps what follows the NUL, and
  // the two closing newlines show that nothing is trimmed.
  const Alarm alarm{"test-id", sys_seconds{seconds{1797324943}}, "a\r\n\0b\n\n"s};
  EXPECT_EQ(alarm_record(alarm),
            "kivo-alarm 1\n"
            "id: test-id\n"
            "due: 2026-12-15T08:55:43Z\n"
            "due-unix: 1797324943\n"
            "body-bytes: 7\n"
            "\n"
            "a\r\n\0b\n\n"s);
}

TEST(AlarmStore, ReplacesAnAlarmWithTheSameIdAndLeavesNothingElse) {
  const test_support::ScratchDir home;
  const Alarm first{"test-id", sys_seconds{seconds{100}}, "first"};
  const Alarm second{"test-id", sys_seconds{seconds{200}}, "second"};

  const std::filesystem::path stored = store_alarm(home.path(), first);
  EXPECT_EQ(stored, home.path() / "test-id.alarm");
  EXPECT_EQ(test_support::read_file(stored), alarm_record(first));

  EXPECT_EQ(store_alarm(home.path(), second), stored);
  EXPECT_EQ(test_support::read_file(stored), alarm_record(second));
  // A default-made directory_iterator is the end, so the distance is the number of entries.
  const auto entries = std::distance(std::filesystem::directory_iterator(home.path()), {});
  EXPECT_EQ(entries, 1) << "a temporary file was left behind";
}

#ifndef _WIN32
// A stored alarm is its owner's alone whatever the one it replaces allowed: neither others'
// access nor a setuid bit carries over to the new content.
TEST(AlarmStore, ReplacedAlarmIsOwnerOnlyWhateverTheOldOneWas) {
  const test_support::ScratchDir home;
  const Alarm alarm{"test-id", sys_seconds{seconds{100}}, "body"};
  for (const std::filesystem::perms old :
       {std::filesystem::perms(0666), std::filesystem::perms(04755)}) {
    SCOPED_TRACE(static_cast<unsigned>(old));
    const std::filesystem::path stored = store_alarm(home.path(), alarm);
    std::filesystem::permissions(stored, old);
    // Without this the last check could pass on a file system that ignored the change of mode.
    ASSERT_EQ(std::filesystem::status(stored).permissions(), old);
    EXPECT_EQ(store_alarm(home.path(), alarm), stored);
    EXPECT_EQ(std::filesystem::status(stored).permissions(), std::filesystem::perms(0600));
  }
}
#endif

TEST(AlarmStore, NeedsAnExistingDirectory) {
  const test_support::ScratchDir scratch;
  ASSERT_TRUE(support::write_file(scratch.path() / "file", "x"));
  const struct {
    std::filesystem::path home;
    std::string why;
  } cases[] = {
      {scratch.path() / "missing", "does not exist"},
      {scratch.path() / "file", "is not a directory"},
  };
  for (const auto& c : cases) {
    try {
      // The due time is the epoch and plays no part: the home is refused before anything is
      // written.
      store_alarm(c.home, Alarm{"test-id", sys_seconds{}, "body"});
      ADD_FAILURE() << "stored in " << c.home;
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.kind(), FailureKind::not_stored);
      EXPECT_THAT(std::string(failure.what()), HasSubstr(c.why)) << failure.what();
    }
  }
}

}  // namespace
}  // namespace kivo
