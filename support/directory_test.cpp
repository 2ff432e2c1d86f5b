/*
 * Exercises Directory on real folders: making and filling them, refusing links, and copying a
 * whole tree into another. The tests build their input in a ScratchDir, and the copying ones use a
 * second, initially separate one as the target, then check both the reported skips and what is on
 * disk afterwards. A listing comes back in no fixed order, so names are sorted, or either order is
 * accepted, before comparing. Cases that need symbolic links, file modes, fork or descriptor
 * limits are compiled out on Windows.
 */
#include "support/directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support/files.h"
#include "support/temp_dir.h"
#include "support/text.h"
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
  // The second text is shorter on purpose: without truncation on opening, the file would read
  // "2ne" instead of "2".
  ASSERT_TRUE(inner.value().write_file("f.txt", "2"));
  EXPECT_EQ(test_support::read_file(scratch.path() / "home" / "inner" / "f.txt"), "2");
}

TEST(Directory, CreatingOneThatExistsReportsTheNameTaken) {
  const test_support::ScratchDir scratch;
  // The scratch folder already exists, so the mkdir itself fails. Unlike make_subdirectory,
  // create_private does not accept an existing directory, since it could not vouch for who made it
  // or what it holds.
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
  // With the name taken by a link, mkdirat reports EEXIST, which make_subdirectory tolerates. The
  // refusal therefore has to come from the open that follows, which does not follow links.
  fs::create_directory_symlink(outside.path(), scratch.path() / "sub");
  fs::create_symlink(outside.path() / "file", scratch.path() / "file");

  const Result<Directory> sub = scratch.directory().make_subdirectory("sub");
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().path, scratch.path() / "sub");
  // The open asks for truncation as well, so following the link would empty the outside file even
  // before any byte was written. The last check would catch that too.
  const Result<void> written = scratch.directory().write_file("file", "ours");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().path, scratch.path() / "file");
  EXPECT_EQ(test_support::read_file(outside.path() / "file"), "theirs");
}
#endif

// Files and folders are copied as they are; a link or a FIFO is named, never gone through, so
// what it names stays out of the copy.
TEST(Directory, CopiesItsTreeFollowingNoLink) {
  const test_support::ScratchDir scratch;
  const test_support::ScratchDir outside;
  const test_support::ScratchDir copy;
  ASSERT_TRUE(write_file(outside.path() / "secret", "theirs"));
  const Directory& top = scratch.directory();
  // The length is given because the text holds a NUL: five letters, the NUL and 0xff make 7 bytes.
  // Built from the literal alone, the string would end after "bytes".
  ASSERT_TRUE(top.write_file("a.txt", std::string("bytes\0\xff", 7)));
  const Result<Directory> inner = top.make_subdirectory("inner");
  ASSERT_TRUE(inner);
  ASSERT_TRUE(inner.value().make_subdirectory("empty"));
  // An empty file gives the copy loop nothing to do, yet it must still be created on the other
  // side, as must the empty folder above.
  ASSERT_TRUE(inner.value().write_file("b", ""));
  ASSERT_TRUE(inner.value().write_file("run", "#!/bin/sh\n", FileMode::executable));
  std::vector<std::string> expected_skips;
#ifndef _WIN32
  fs::create_directory_symlink(outside.path(), scratch.path() / "inner" / "link");
  ASSERT_EQ(::mkfifo((scratch.path() / "fifo").c_str(), 0600), 0);
  // Kept in sorted order, to match skipped_paths once that is sorted. Where the links and FIFO are
  // not made, the list stays empty and no skip is expected.
  expected_skips = {"fifo", "inner/link"};
#endif
  std::vector<SkippedEntry> skipped;
  const Result<void> copied = top.copy_tree_into(copy.directory(), skipped);
  ASSERT_TRUE(copied) << describe(copied.error());
  std::vector<std::string> skipped_paths;
  for (const SkippedEntry& entry : skipped) {
    skipped_paths.push_back(entry.path);
    EXPECT_EQ(entry.reason, "not a regular file or folder (a link, FIFO, device or socket)");
  }
  std::ranges::sort(skipped_paths);
  EXPECT_EQ(skipped_paths, expected_skips);
  std::vector<std::string> found;
  // The iterator does not descend through directory links by default, but it would list a copied
  // link itself, so one that slipped into the copy shows up as an extra name.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(copy.path()))
    found.push_back(entry.path().lexically_relative(copy.path()).generic_string());
  std::ranges::sort(found);
  EXPECT_EQ(found,
            (std::vector<std::string>{"a.txt", "inner", "inner/b", "inner/empty", "inner/run"}));
  EXPECT_EQ(test_support::read_file(copy.path() / "a.txt"), std::string("bytes\0\xff", 7));
  EXPECT_EQ(test_support::read_file(copy.path() / "inner" / "run"), "#!/bin/sh\n");
#ifndef _WIN32
  struct stat status {};
  ASSERT_EQ(::stat((copy.path() / "inner" / "run").c_str(), &status), 0);
  EXPECT_NE(status.st_mode & S_IXUSR, 0u);
#endif
}

// Names Windows would take for devices, or trim, in a path given plainly are files like any
// other in a listing: each is copied, none lost.
TEST(Directory, CopiesEntriesWhoseNamesWindowsResolvesInPlainPaths) {
  const test_support::ScratchDir scratch;
  const test_support::ScratchDir copy;
  const std::vector<std::string> names{"nul", "con.txt", "aux.json", "COM1", "dot.", "space "};
  for (const std::string& name : names) {
    const Result<void> written = scratch.directory().write_file(name, name);
    ASSERT_TRUE(written) << describe(written.error());
  }
  const Result<Directory> folder = scratch.directory().make_subdirectory("prn");
  ASSERT_TRUE(folder) << describe(folder.error());
  ASSERT_TRUE(folder.value().write_file("lpt1.log", "inside"));
  std::vector<SkippedEntry> skipped;
  const Result<void> copied = scratch.directory().copy_tree_into(copy.directory(), skipped);
  ASSERT_TRUE(copied) << describe(copied.error());
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty vector.
  EXPECT_TRUE(skipped.empty()) << skipped.front().path << ": " << skipped.front().reason;
  std::vector<std::string> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(copy.path()))
    found.push_back(path_to_text(entry.path().filename()));
  // The listing above covers just the top level, so prn is expected but not the file inside it.
  std::vector<std::string> expected = names;
  expected.emplace_back("prn");
  std::ranges::sort(found);
  std::ranges::sort(expected);
  EXPECT_EQ(found, expected);
}

#ifndef _WIN32
// An entry the user may not read is left out and named; the rest is kept. Run as another user
// when started as root, whom no mode keeps out.
TEST(Directory, SkipsAndNamesWhatItMayNotReadAndKeepsTheRest) {
  const test_support::ScratchDir scratch;
  const test_support::ScratchDir copy;
  ASSERT_TRUE(scratch.directory().write_file("kept", "kept"));
  ASSERT_TRUE(scratch.directory().write_file("locked", "secret"));
  const Result<Directory> closed = scratch.directory().make_subdirectory("closed");
  ASSERT_TRUE(closed);
  ASSERT_TRUE(closed.value().write_file("inside", "x"));
  // Mode 0 does not stop the entry from being inspected, which needs search permission on the
  // parent only. The failure comes at the open, hence the "cannot open" reasons expected below.
  ASSERT_EQ(::chmod((scratch.path() / "locked").c_str(), 0), 0);
  ASSERT_EQ(::chmod((scratch.path() / "closed").c_str(), 0), 0);
  // When not root, the user stays the same and the lchown calls below change nothing. The group
  // argument of -1 leaves the group as it is.
  const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
  for (const fs::path& owned : {scratch.path(), scratch.path() / "kept", scratch.path() / "locked",
                                scratch.path() / "closed", copy.path()})
    ASSERT_EQ(::lchown(owned.c_str(), user, static_cast<gid_t>(-1)), 0);
  // Expectations that fail in a forked child are not seen by the parent's test run, so the child
  // sends its result back as text.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // Giving up root through setresuid cannot be undone, so it happens in a child. The parent keeps
  // its rights for restoring the mode and cleaning up.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string said = "cannot become the other user";
    if (::geteuid() != 0 || ::setresuid(user, user, user) == 0) {
      std::vector<SkippedEntry> skipped;
      const Result<void> copied = scratch.directory().copy_tree_into(copy.directory(), skipped);
      // Success contributes no text, so the parent sees just the skip lines; a failed copy puts
      // its description in front and breaks the match.
      said = copied ? "" : describe(copied.error());
      for (const SkippedEntry& entry : skipped)
        said += entry.path + ": " + entry.reason + "\n";
    }
    (void)::write(ends[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string said;
  char buffer[512];
  // The loop ends when read returns 0, which needs every write end closed: the parent's was closed
  // above, the child's closes as it exits.
  for (ssize_t count = 0; (count = ::read(ends[0], buffer, sizeof buffer)) > 0;)
    said.append(buffer, static_cast<std::size_t>(count));
  ::close(ends[0]);
  ::waitpid(child, nullptr, 0);
  (void)::chmod((scratch.path() / "closed").c_str(), 0700);
  // In the order of the listing.
  EXPECT_TRUE(said ==
                  "closed: cannot open directory: Permission denied\n"
                  "locked: cannot open for reading: Permission denied\n" ||
              said ==
                  "locked: cannot open for reading: Permission denied\n"
                  "closed: cannot open directory: Permission denied\n")
      << said;
  EXPECT_EQ(test_support::read_file(copy.path() / "kept"), "kept");
  EXPECT_FALSE(fs::exists(copy.path() / "locked"));
}
#endif

#ifndef _WIN32
// A sparse file keeps its holes, and a tree deeper than the descriptors left is copied whole.
TEST(Directory, CopiesHolesAndDeepTreesAtBoundedCost) {
  const test_support::ScratchDir scratch;
  const test_support::ScratchDir copy;
  constexpr off_t kSparseSize = off_t{1} << 30;
  {
    const Result<void> made = scratch.directory().write_file("sparse", "");
    ASSERT_TRUE(made);
    // Extending by truncate leaves a hole of 1073741820 bytes; the 4 appended bytes of "tail" then
    // bring the size to exactly kSparseSize, with data only at the end.
    ASSERT_EQ(::truncate((scratch.path() / "sparse").c_str(), kSparseSize - 4), 0);
    std::ofstream(scratch.path() / "sparse", std::ios::binary | std::ios::app) << "tail";
  }
  // Each level adds "/d", so the path grows by 2200 characters. The checks at the end still open
  // the bottom file by its full path, so a much larger depth could exceed the system's path limit.
  constexpr int kDepth = 1100;
  {
    Result<Directory> level = scratch.directory().make_subdirectory("d");
    // Starts at 1 because the first "d" is already made, giving 1100 levels in all. Each pass
    // checks the previous result before using its value.
    for (int depth = 1; depth < kDepth; ++depth) {
      ASSERT_TRUE(level) << describe(level.error());
      level = level.value().make_subdirectory("d");
    }
    ASSERT_TRUE(level);
    ASSERT_TRUE(level.value().write_file("bottom", "found"));
  }
  // Far fewer descriptors than levels: only what the walk itself needs is free.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // open returns the lowest free number, which shows where new descriptors will start.
  const int highest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(highest, 0);
  ::close(highest);
  rlimit lowered = saved;
  // The limit is one above the largest number allowed: if highest is 9, the limit is 25 and
  // numbers 9 to 24 remain, 16 in all. The POSIX walk needs at most four at once, while keeping
  // two per level would run out after eight levels.
  lowered.rlim_cur = static_cast<rlim_t>(highest) + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<SkippedEntry> skipped;
  const Result<void> copied = scratch.directory().copy_tree_into(copy.directory(), skipped);
  // Restored before the copy's result is checked, because a failing ASSERT returns at once and
  // would leave later tests with the lowered limit.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(copied) << describe(copied.error());
  EXPECT_TRUE(skipped.empty()) << skipped.front().path << ": " << skipped.front().reason;

  struct stat status {};
  ASSERT_EQ(::stat((copy.path() / "sparse").c_str(), &status), 0);
  EXPECT_EQ(status.st_size, kSparseSize);
  // st_blocks counts 512-byte units whatever the file system's block size. The bound of 16 MiB
  // leaves room for coarse allocation around the tail, yet is far below the 1 GiB that written-out
  // holes would take.
  EXPECT_LT(status.st_blocks * 512, 16 * 1024 * 1024) << "the holes were written out";
  fs::path bottom = copy.path();
  for (int depth = 0; depth < kDepth; ++depth)
    bottom /= "d";
  EXPECT_EQ(test_support::read_file(bottom / "bottom"), "found");
}
#endif

}  // namespace
}  // namespace support
