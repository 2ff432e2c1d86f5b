/*
 * Checks the PATH lookup against real files in a scratch folder, with PATH, and on Windows
 * PATHEXT, replaced for the test. The fixture creates the files and builds the PATH text from
 * folder names, and each test then compares what the lookup returns with the file it placed. The
 * command interpreter check works on names alone and needs no fixture.
 */
#include "support/program_lookup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/text.h"
#include "test_support/environment.h"
#include "test_support/scratch_dir.h"

namespace support {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnvironmentVariable;

#ifdef _WIN32
constexpr char kListSeparator = ';';
#else
constexpr char kListSeparator = ':';
#endif

class ProgramLookupTest : public ::testing::Test {
 protected:
  // folder/name, runnable unless told otherwise (POSIX: its execute bits).
  fs::path make_file(const std::string& folder, const std::string& name, bool runnable = true) {
    fs::create_directories(scratch_.path() / folder);
    fs::path path = scratch_.path() / folder / name;
    std::ofstream(path) << "#!/bin/sh\n";
    // On POSIX the owner bits decide the outcome: owner_all includes execute, while read and write
    // alone make a file the lookup must pass over.
    fs::permissions(
        path, runnable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }

  std::string folders(std::initializer_list<std::string> names) {
    std::string list;
    for (const std::string& name : names) {
      // Separators go only between entries, since a leading or trailing one would add the current
      // folder to the search on POSIX.
      if (!list.empty())
        list += kListSeparator;
      list += path_to_text(scratch_.path() / name);
    }
    return list;
  }

  test_support::ScratchDir scratch_;
};

TEST_F(ProgramLookupTest, FirstFolderHoldingARunnableFileWins) {
#ifdef _WIN32
  // A folder named like the program is no program; on Windows any file may be started.
  fs::create_directories(scratch_.path() / "a" / "tool.exe");
  const std::string name = "tool.exe";
#else
  make_file("a", "tool", false);
  fs::create_directories(scratch_.path() / "d" / "tool");
  const std::string name = "tool";
#endif
  make_file("b", name);
  make_file("c", name);
  // The folders before b each hold a reason to go on: "missing" does not exist, and "a" has a file
  // without execute bits, or on Windows a folder named tool.exe. On POSIX "d" has a folder named
  // tool. Finding b rather than c shows that the order counts.
  const ScopedEnvironmentVariable path("PATH", folders({"missing", "a", "d", "b", "c"}));
  EXPECT_EQ(find_program_on_path("tool"), scratch_.path() / "b" / name);
  EXPECT_EQ(find_program_on_path("other"), std::nullopt);
}

TEST_F(ProgramLookupTest, WordsThatAreNoNamesAreNotLookedUp) {
  make_file("b", "tool");
  // Both files exist, so "sub/tool" and "./tool" would be found if they were joined to folder b;
  // nullopt therefore comes from refusing the word, not from a missing file.
  make_file("b/sub", "tool");
  const ScopedEnvironmentVariable path("PATH", folders({"b"}));
  for (const char* word : {"", "sub/tool", "./tool"
#ifdef _WIN32
                           ,
                           "sub\\tool", "C:tool"
#endif
       }) {
    EXPECT_EQ(find_program_on_path(word), std::nullopt) << '"' << word << '"';
    // The empty word is the one entry that is refused without being a path.
    EXPECT_EQ(names_a_path(word), *word != '\0') << '"' << word << '"';
  }
  EXPECT_FALSE(names_a_path("tool"));
}

#ifdef _WIN32
TEST_F(ProgramLookupTest, WindowsTriesEachPathextExtensionInOrder) {
  make_file("b", "tool.com");
  make_file("b", "tool.exe");
  make_file("b", "tool.txt");
  make_file("quoted dir", "other.exe");
  const struct {
    const char* pathext;
    const char* word;
    std::optional<std::string> found;
  } cases[] = {
      {".EXE;.COM", "tool", "b/tool.exe"},
      {".COM;.EXE", "tool", "b/tool.com"},
      {";;.Exe;", "tool", "b/tool.exe"},
      // A name with an extension is tried as it is first.
      {".COM;.EXE", "tool.txt", "b/tool.txt"},
      {".COM", "tool.exe", "b/tool.exe"},
      {".BAT", "tool", std::nullopt},
      {".EXE", "other", "quoted dir/other.exe"},
  };
  // The second folder is written in quotes, so finding other.exe also proves that the quotes are
  // removed before the folder is used.
  const ScopedEnvironmentVariable path(
      "PATH", folders({"b"}) + ";\"" + path_to_text(scratch_.path() / "quoted dir") + "\"");
  for (const auto& c : cases) {
    const ScopedEnvironmentVariable pathext("PATHEXT", c.pathext);
    const std::optional<fs::path> found = find_program_on_path(c.word);
    // An assertion rather than an expectation, because the block below dereferences c.found once
    // found has a value.
    ASSERT_EQ(found.has_value(), c.found.has_value()) << c.pathext << ' ' << c.word;
    if (found) {
      // The name's case is PATHEXT's; the file is the same.
      EXPECT_TRUE(fs::equivalent(*found, scratch_.path() / path_from_text(*c.found)))
          << c.pathext << ' ' << c.word << ": " << *found;
    }
  }
}
#endif

// The windows column is the answer expected on Windows; on POSIX every row must give false. Only
// the last part of the path counts, so a folder called cmd.exe does not match, and "cmd.exe. ."
// matches once its trailing dots and spaces are dropped.
TEST(IsCommandInterpreter, OnlyCmdExeByItsName) {
  const struct {
    const char* program;
    bool windows;
  } cases[] = {
      {"C:\\Windows\\System32\\cmd.exe", true},
      {"cmd.exe", true},
      {"C:/tools/CMD.Exe", true},
      {"C:\\tools\\cmd.exe. .", true},
      {"C:\\tools\\cmd", false},
      {"C:\\tools\\mycmd.exe", false},
      {"C:\\tools\\cmd.exe.bak", false},
      {"C:\\cmd.exe\\tool.exe", false},
      {"/usr/bin/cmd.exe", true},
  };
  for (const auto& c : cases) {
#ifdef _WIN32
    EXPECT_EQ(is_command_interpreter(path_from_text(c.program)), c.windows) << c.program;
#else
    EXPECT_FALSE(is_command_interpreter(path_from_text(c.program))) << c.program;
#endif
  }
}

}  // namespace
}  // namespace support
