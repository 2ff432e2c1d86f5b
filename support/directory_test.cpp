/*
 * Runs Directory against real scratch folders: nested creation and rewriting, a name already
 * taken, and, outside Windows, links planted where a directory or file is about to be made.
 * Failures are checked for the path they report as well as for failing, because callers show that
 * path to the user.
 */
#include "support/directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/files.h"
#include "support/temp_dir.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"

namespace support {
namespace {

namespace fs = std::filesystem;

TEST(Directory, MakesSubdirectoriesAndWritesFilesInsideItself) {
  const test_support::ScratchDir scratch;
  const Result<Directory> made = Directory::create_private(scratch.path() / "home");
  ASSERT_TRUE(made) << describe(made.error());
  const Result<Directory> inner = made.value().make_subdirectory("inner");
  ASSERT_TRUE(inner) << describe(inner.error());
  EXPECT_EQ(inner.value().path(), scratch.path() / "home" / "inner");
  // An existing directory is fine, as it is for a second seeding.
  EXPECT_TRUE(made.value().make_subdirectory("inner"));
  ASSERT_TRUE(inner.value().write_file("f.txt", "one"));
  // The second text is shorter on purpose: without truncation the file would read "2ne".
  ASSERT_TRUE(inner.value().write_file("f.txt", "2"));
  EXPECT_EQ(test_support::read_file(scratch.path() / "home" / "inner" / "f.txt"), "2");
}

TEST(Directory, CreatingOneThatExistsReportsTheNameTaken) {
  const test_support::ScratchDir scratch;
  // The scratch folder already exists, so its own path serves as the taken name.
  const Result<Directory> made = Directory::create_private(scratch.path());
  ASSERT_FALSE(made);
  // Comparing with std::errc maps the system's own code, so one expectation serves both platforms.
  EXPECT_EQ(made.error().code, std::errc::file_exists);
  EXPECT_EQ(made.error().path, scratch.path());
}

#ifndef _WIN32
// A link put in place of what the directory makes is refused, and what it names is untouched.
TEST(Directory, RefusesALinkInPlaceOfWhatItMakes) {
  const test_support::ScratchDir scratch;
  const test_support::ScratchDir outside;
  ASSERT_TRUE(write_file(outside.path() / "file", "theirs"));
  fs::create_directory_symlink(outside.path(), scratch.path() / "sub");
  fs::create_symlink(outside.path() / "file", scratch.path() / "file");

  // An existing name is accepted when it is a directory, so the refusal has to come from opening
  // the link.
  const Result<Directory> sub = scratch.directory().make_subdirectory("sub");
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().path, scratch.path() / "sub");
  const Result<void> written = scratch.directory().write_file("file", "ours");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().path, scratch.path() / "file");
  // Also shows that the refusal came before truncation: a followed link would have left "ours" or
  // an empty file.
  EXPECT_EQ(test_support::read_file(outside.path() / "file"), "theirs");
}
#endif

}  // namespace
}  // namespace support
