// Windows-only behaviour of the temporary directories.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/text.h"
#include "test_support/built_program.h"
#include "test_support/environment.h"
#include "test_support/stub_tool_encoding.h"
#include "test_support/tool_run.h"

namespace support {
namespace {

namespace fs = std::filesystem;
using test_support::run_ok;
using test_support::stub_tool;
using test_support::stub::escaped;

TEST(Win32TempDir, WorksUnderANonAsciiTempPathAndRemovesReadOnlyFiles) {
  // Made before TMP and TEMP change, so it stands in the original temporary folder; declared
  // first, it is also destroyed last, after everything created under base.
  Result<TempDir> outer = TempDir::create();
  ASSERT_TRUE(outer) << describe(outer.error());
  const fs::path base = outer.value().path() / L"t\u00e9mp \u4e34\u65f6 \U0001F600";
  ASSERT_TRUE(fs::create_directory(base));
  const test_support::ScopedEnvironmentVariable tmp("TMP", path_to_text(base));
  const test_support::ScopedEnvironmentVariable temp("TEMP", path_to_text(base));

  Result<fs::path> system = system_temp_directory();
  ASSERT_TRUE(system) << describe(system.error());
  // Windows reports the folder with a trailing backslash and base has none, so equality holds only
  // once that backslash is stripped.
  EXPECT_EQ(system.value(), base);

  // Declared outside the block so the path can still be checked after home's destructor has run.
  fs::path made;
  {
    Result<TempDir> home = TempDir::create();
    ASSERT_TRUE(home) << describe(home.error());
    made = home.value().path();
    EXPECT_EQ(made.parent_path(), base);

    // A program inside it runs, and sees its own path exactly.
    const fs::path copy = made / "stub copy.exe";
    fs::copy_file(stub_tool(), copy);
    const ToolOutput output =
        run_ok(ToolCommand{.program = copy, .arguments = {"args", path_to_text(made)}});
    EXPECT_EQ(output.stdout_bytes, escaped(path_to_text(made)) + "\n");

    const fs::path locked = made / "sub" / "read-only.txt";
    fs::create_directory(made / "sub");
    std::ofstream(locked, std::ios::binary) << "x";
    // Must follow the write, since a read-only file can't be opened for writing. This call
    // replaces the whole attribute set, so in make_writable clearing the bit leaves 0 and
    // FILE_ATTRIBUTE_NORMAL is set instead.
    ASSERT_TRUE(SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(SetFileAttributesW((made / "sub").c_str(), FILE_ATTRIBUTE_READONLY));
  }
  EXPECT_FALSE(fs::exists(made)) << path_to_text(made);
}

TEST(Win32TempDir, RemovalLeavesWhatALinkPointsTo) {
  Result<TempDir> outside = TempDir::create();
  ASSERT_TRUE(outside) << describe(outside.error());
  const fs::path sentinel = outside.value().path() / "sentinel.txt";
  // The temporary stream closes at the end of the statement, so the file is written out and no
  // handle to it stays open.
  std::ofstream(sentinel, std::ios::binary) << "keep";

  fs::path made;
  {
    Result<TempDir> home = TempDir::create();
    ASSERT_TRUE(home) << describe(home.error());
    made = home.value().path();
    const fs::path link = made / "link";
    // Needs developer mode or elevation on Windows; wine 8 reports success and makes nothing.
    const bool made_link = CreateSymbolicLinkW(link.c_str(), outside.value().path().c_str(),
                                               SYMBOLIC_LINK_FLAG_DIRECTORY |
                                                   SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
                           fs::exists(link / "sentinel.txt");
    // The skip returns from the test, so the checks below run only where the sentinel was
    // reachable through the link.
    if (!made_link)
      GTEST_SKIP() << "directory links cannot be made here";
  }
  EXPECT_FALSE(fs::exists(made));
  // outside is still alive here, so a missing sentinel would mean that removing home went through
  // the link.
  EXPECT_TRUE(fs::exists(sentinel));
}

}  // namespace
}  // namespace support
