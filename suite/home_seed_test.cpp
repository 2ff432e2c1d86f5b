#include "suite/home_seed.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/files.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"

namespace new_alarm_intake {
namespace {

namespace fs = std::filesystem;

TEST(SettingsText, NamesTheToolWithForwardSlashes) {
  EXPECT_EQ(settings_text("/build/bin/kivo"),
            R"({"env":{"KIVO":"/build/bin/kivo","LIVE":"/build/bin/kivo live"},"hooks":{}})");
  // Backslashes become slashes before escaping, so none is left to escape.
  EXPECT_EQ(
      settings_text("C:\\Program Files\\bin\\kivo.exe"),
      R"({"env":{"KIVO":"C:/Program Files/bin/kivo.exe","LIVE":"C:/Program Files/bin/kivo.exe live"},"hooks":{}})");
  EXPECT_EQ(settings_text("/odd\"dir\n/kivo"),
            R"({"env":{"KIVO":"/odd\"dir\n/kivo","LIVE":"/odd\"dir\n/kivo live"},"hooks":{}})");
}

TEST(SeedHome, WritesTheConfigurationAndMakesTheSptFolder) {
  const test_support::ScratchDir home;
  ASSERT_TRUE(write_entries(home.directory(), home_seed("/build/bin/kivo")));
  EXPECT_EQ(test_support::read_file(home.path() / ".claude" / "settings.json"),
            settings_text("/build/bin/kivo"));
  EXPECT_EQ(test_support::read_file(home.path() / ".claude" / "LIVE_AGENT_IDS.json"),
            R"({"ids":[],"last_used":""})");
  EXPECT_TRUE(fs::is_directory(home.path() / "spt"));
  EXPECT_TRUE(fs::is_empty(home.path() / "spt"));
}

TEST(SeedHome, FailsWhereAFileStandsInPlaceOfItsFolder) {
  const test_support::ScratchDir home;
  ASSERT_TRUE(support::write_file(home.path() / ".claude", ""));
  const support::Result<void> seeded =
      write_entries(home.directory(), home_seed("/build/bin/kivo"));
  ASSERT_FALSE(seeded);
  EXPECT_EQ(seeded.error().path, home.path() / ".claude");
}

#ifndef _WIN32
// Someone who may write to the folder above the home swaps it for a link to a folder of their
// choice, after it was made and before it is seeded: the seed still lands in the home made.
TEST(SeedHome, LandsInTheHomeMadeEvenWhenItsPathIsSwappedForALink) {
  const test_support::ScratchDir scratch;
  const test_support::ScratchDir home;
  const fs::path chosen = scratch.path() / "chosen";
  const fs::path moved = scratch.path() / "moved";
  fs::create_directories(chosen / ".claude");
  ASSERT_TRUE(support::write_file(chosen / ".claude" / "settings.json", "theirs"));
  fs::rename(home.path(), moved);
  fs::create_directory_symlink(chosen, home.path());

  ASSERT_TRUE(write_entries(home.directory(), home_seed("/build/bin/kivo")));

  EXPECT_EQ(test_support::read_file(chosen / ".claude" / "settings.json"), "theirs");
  EXPECT_FALSE(fs::exists(chosen / "spt"));
  EXPECT_EQ(test_support::read_file(moved / ".claude" / "settings.json"),
            settings_text("/build/bin/kivo"));
  EXPECT_TRUE(fs::is_directory(moved / "spt"));
  fs::remove(home.path());
  fs::rename(moved, home.path());
}
#endif

}  // namespace
}  // namespace new_alarm_intake
