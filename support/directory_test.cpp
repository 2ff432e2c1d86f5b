#include "support/directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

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
  ASSERT_TRUE(inner.value().write_file("f.txt", "2"));
  EXPECT_EQ(test_support::read_file(scratch.path() / "home" / "inner" / "f.txt"), "2");
}

TEST(Directory, CreatingOneThatExistsReportsTheNameTaken) {
  const test_support::ScratchDir scratch;
  const Result<Directory> made = Directory::create_private(scratch.path());
  ASSERT_FALSE(made);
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

  const Result<Directory> sub = scratch.directory().make_subdirectory("sub");
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().path, scratch.path() / "sub");
  const Result<void> written = scratch.directory().write_file("file", "ours");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().path, scratch.path() / "file");
  EXPECT_EQ(test_support::read_file(outside.path() / "file"), "theirs");
}
#endif

// Parents come before what they hold; a link is named, never gone through, so what it names
// stays out of the tree.
TEST(Directory, ReadsItsTreeWholeFollowingNoLink) {
  const test_support::ScratchDir scratch;
  const test_support::ScratchDir outside;
  ASSERT_TRUE(write_file(outside.path() / "secret", "theirs"));
  const Directory& top = scratch.directory();
  ASSERT_TRUE(top.write_file("a.txt", std::string("bytes\0\xff", 7)));
  const Result<Directory> inner = top.make_subdirectory("inner");
  ASSERT_TRUE(inner);
  ASSERT_TRUE(inner.value().make_subdirectory("empty"));
  ASSERT_TRUE(inner.value().write_file("b", ""));
  std::vector<std::pair<std::string, TreeEntry::Kind>> expected = {
      {"a.txt", TreeEntry::Kind::file},
      {"inner", TreeEntry::Kind::directory},
      {"inner/b", TreeEntry::Kind::file},
      {"inner/empty", TreeEntry::Kind::directory}};
#ifndef _WIN32
  fs::create_directory_symlink(outside.path(), scratch.path() / "inner" / "link");
  ASSERT_EQ(::mkfifo((scratch.path() / "fifo").c_str(), 0600), 0);
  expected.insert(expected.end(),
                  {{"fifo", TreeEntry::Kind::other}, {"inner/link", TreeEntry::Kind::other}});
#endif
  for (int reading = 0; reading < 2; ++reading) {  // a second reading sees it all again
    const Result<std::vector<TreeEntry>> tree = top.read_tree();
    ASSERT_TRUE(tree) << describe(tree.error());
    std::vector<std::pair<std::string, TreeEntry::Kind>> found;
    for (const TreeEntry& entry : tree.value()) {
      found.emplace_back(entry.path, entry.kind);
      if (entry.path == "a.txt") {
        EXPECT_EQ(entry.bytes, std::string("bytes\0\xff", 7));
      }
      if (entry.kind != TreeEntry::Kind::file) {
        EXPECT_EQ(entry.bytes, "");
      }
      const std::size_t slash = entry.path.rfind('/');
      if (slash != std::string::npos) {
        EXPECT_TRUE(std::ranges::any_of(
            found, [&](const auto& seen) { return seen.first == entry.path.substr(0, slash); }))
            << entry.path << " came before its folder";
      }
    }
    std::ranges::sort(found);
    std::ranges::sort(expected);
    EXPECT_EQ(found, expected);
  }
}

}  // namespace
}  // namespace support
