/*
 * Drives temporary directories through creation, ownership and removal on the real file system and
 * checks both the results and what is left on disk. The fixture makes one scratch home, and the
 * tests create further homes below it through a name source that is either random or scripted, so
 * that name collisions can be staged exactly. A home then passes through moves, is kept, or is
 * removed by call or at scope exit, and the tests look at the path afterwards to see who still
 * owned it. The POSIX part also changes process-wide state, namely the descriptor limit, the
 * working directory and TMPDIR, through scoped helpers that must outlive the calls under test. The
 * last two tests close the registry of homes for good and so do their work in a child process.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <latch>
#include <mutex>
#endif

#include "support/files.h"
#include "test_support/environment.h"
#include "test_support/scripted_names.h"

namespace support {
namespace {

namespace fs = std::filesystem;

using test_support::ScriptedNames;

// Ten characters in all: the literal ".tmp" and six letters or digits, so ".tmpAAAAAA" matches and
// ".tmpAAAAA" does not.
const std::regex kNamePattern(R"(^\.tmp[A-Za-z0-9]{6}$)");

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// when the call returns. Binary mode keeps line ends unchanged on Windows.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Each test works under a fresh base of its own.
class TempDirTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests may rely on base_ being
  // set.
  void SetUp() override {
    Result<TempDir> home = TempDir::create();
    ASSERT_TRUE(home) << describe(home.error());
    scratch_.emplace(std::move(home).value());
    base_ = scratch_->path();
  }
  // Empty until SetUp fills it. Its destruction with the fixture removes whatever a test left
  // under base_, unless the test has called keep() on it.
  std::optional<TempDir> scratch_;
  fs::path base_;
};

TEST_F(TempDirTest, CreatesFreshPrivateDirectoryDirectlyUnderBase) {
  RandomNameSource names;
  Result<TempDir> home = TempDir::create_in(base_, names);
  ASSERT_TRUE(home) << describe(home.error());
  const fs::path& path = home.value().path();
  EXPECT_TRUE(path.is_absolute());
  EXPECT_EQ(path.parent_path(), base_);
  EXPECT_TRUE(std::regex_match(path.filename().string(), kNamePattern)) << path;
  EXPECT_TRUE(fs::is_directory(path));
#ifndef _WIN32
  // The mask drops the set-id and sticky bits, since a directory can inherit set-group-id from its
  // parent. What remains must be exactly 0700.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
}

// 10000 names give 60000 characters for an alphabet of 62, about 970 of each if the draws are
// even, so a missing one means that the source cannot produce it. Reseeding halfway checks that
// names keep their form afterwards.
TEST(RandomNameSource, DrawsEveryAllowedCharacter) {
  RandomNameSource names;
  std::set<char> seen;
  for (int i = 0; i < 10000; ++i) {
    if (i == 5000) {
      names.reseed();
    }
    const std::string name = names.next_name();
    ASSERT_TRUE(std::regex_match(name, kNamePattern)) << name;
    // Skips the four characters of ".tmp". The dot is outside the alphabet and would raise the
    // count to 63.
    seen.insert(name.begin() + 4, name.end());
  }
  EXPECT_EQ(seen.size(), 62u);
}

// The first name is taken by a directory and the second by a regular file, and both must count as
// collisions. The third is free, hence three draws, and two collisions are still too few for a
// reseed.
TEST_F(TempDirTest, SkipsTakenNamesAndNeverReusesThem) {
  fs::create_directory(base_ / ".tmpAAAAAA");
  write_file(base_ / ".tmpAAAAAA" / "sentinel", "theirs");
  write_file(base_ / ".tmpBBBBBB", "theirs");
  ScriptedNames names({".tmpAAAAAA", ".tmpBBBBBB", ".tmpCCCCCC"});
  {
    Result<TempDir> home = TempDir::create_in(base_, names);
    ASSERT_TRUE(home) << describe(home.error());
    EXPECT_EQ(home.value().path(), base_ / ".tmpCCCCCC");
    EXPECT_EQ(names.drawn(), 3u);
    EXPECT_TRUE(names.reseeded_after().empty());
  }
  // Leaving the scope removed the home that was created, while the entries that merely blocked a
  // name are untouched.
  EXPECT_FALSE(fs::exists(base_ / ".tmpCCCCCC"));
  EXPECT_TRUE(fs::exists(base_ / ".tmpAAAAAA" / "sentinel"));
  EXPECT_TRUE(fs::is_regular_file(base_ / ".tmpBBBBBB"));
}

TEST_F(TempDirTest, GivesUpAfterEveryAttemptCollides) {
  fs::create_directory(base_ / ".tmpTAKEN0");
  // The only scripted name is already taken, so no attempt can succeed and the loop has to stop at
  // its limit.
  ScriptedNames names({".tmpTAKEN0"});
  Result<TempDir> home = TempDir::create_in(base_, names);
  ASSERT_FALSE(home);
  EXPECT_EQ(names.drawn(), TempDir::kMaxAttempts);
  // The braces make a list of one element, the number 3, not three zeros: there was a single
  // reseed, and it came after the third draw.
  EXPECT_EQ(names.reseeded_after(), std::vector<std::size_t>{3});
  EXPECT_EQ(home.error().reason, "too many temporary files exist");
  // After running out of attempts the error names the base, because no single attempted name is to
  // blame. Errors that stop the first attempt name that attempt instead, as the next test checks.
  EXPECT_EQ(home.error().path, base_);
  EXPECT_EQ(home.error().code, std::errc::file_exists);
  EXPECT_TRUE(describe(home.error())
                  .starts_with("create temporary directory " + base_.string() +
                               ": too many temporary files exist"))
      << describe(home.error());
}

TEST_F(TempDirTest, OtherErrorsFailAtOnceWithTheAttemptedPath) {
  write_file(base_ / "file", "");
  fs::create_directory(base_ / "readonly");
  // Without the write bit the directory can be entered and listed, but nothing can be created in
  // it.
  fs::permissions(base_ / "readonly", fs::perms::owner_read | fs::perms::owner_exec);

  struct Case {
    const char* what;
    fs::path base;
    std::errc expected;
    // Set where the expected error depends on permission bits being enforced, so that the case can
    // be skipped for root.
    bool needs_permissions;
  };
  const Case cases[] = {
      {"missing base", base_ / "missing", std::errc::no_such_file_or_directory, false},
#ifdef _WIN32
      // Windows reports a file on the way as a missing path.
      {"base is a file", base_ / "file", std::errc::no_such_file_or_directory, false},
#else
      {"base is a file", base_ / "file", std::errc::not_a_directory, false},
#endif
#ifndef _WIN32
      {"read-only base", base_ / "readonly", std::errc::permission_denied, true},
#endif
  };
  for (const Case& c : cases) {
#ifndef _WIN32
    if (c.needs_permissions && ::geteuid() == 0) {
      continue;  // root ignores permission bits
    }
#endif
    ScriptedNames names({".tmpAAAAAA"});
    Result<TempDir> home = TempDir::create_in(c.base, names);
    ASSERT_FALSE(home) << c.what;
    // One draw shows that there was no retry: another name cannot help when the base itself is
    // unusable.
    EXPECT_EQ(names.drawn(), 1u) << c.what;
    EXPECT_EQ(home.error().path, c.base / ".tmpAAAAAA") << c.what;
    EXPECT_EQ(home.error().code, c.expected) << c.what << ": " << home.error().code.message();
    EXPECT_FALSE(home.error().operation.empty()) << c.what;
  }
  fs::permissions(base_ / "readonly", fs::perms::owner_all);
}

TEST_F(TempDirTest, RemovesEverythingOnScopeExitIncludingReadOnlyEntries) {
  fs::path path;
  {
    RandomNameSource names;
    Result<TempDir> home = TempDir::create_in(base_, names);
    ASSERT_TRUE(home) << describe(home.error());
    path = home.value().path();
    fs::create_directories(path / "a" / "b");
    write_file(path / "a" / "b" / "file", "x");
    write_file(path / "readonly-file", "x");
    fs::permissions(path / "readonly-file", fs::perms::owner_read);
    fs::create_directory(path / "readonly-dir");
    write_file(path / "readonly-dir" / "file", "x");
    // Deleting an entry needs write permission on the directory that holds it, so removal has to
    // change this mode before it can delete the file inside. The locked directory below cannot
    // even be listed until its mode is changed.
    fs::permissions(path / "readonly-dir", fs::perms::owner_read | fs::perms::owner_exec);
    fs::create_directory(path / "locked-dir");
    write_file(path / "locked-dir" / "file", "x");
    fs::permissions(path / "locked-dir", fs::perms::none);
  }
  // symlink_status does not follow links, so even a dangling link left at the path would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST_F(TempDirTest, MovedFromOwnerRemovesNothing) {
  RandomNameSource names;
  Result<TempDir> first = TempDir::create_in(base_, names);
  Result<TempDir> second = TempDir::create_in(base_, names);
  ASSERT_TRUE(first && second);
  // The paths are copied now because moving a home out of its result leaves the source with an
  // empty path.
  const fs::path first_path = first.value().path();
  const fs::path second_path = second.value().path();
  {
    TempDir owner = std::move(first).value();
    { TempDir discarded = std::move(second).value(); }
    // The inner scope destroyed the home moved out of second, and that removed its directory
    // although second itself is still alive.
    EXPECT_FALSE(fs::exists(second_path));

    Result<TempDir> third = TempDir::create_in(base_, names);
    ASSERT_TRUE(third);
    const fs::path third_path = third.value().path();
    owner = std::move(third).value();  // releases what owner held before
    EXPECT_FALSE(fs::exists(first_path));
    EXPECT_TRUE(fs::is_directory(third_path));
    // The moved-from owner is what this checks.
    EXPECT_TRUE(first.value().path().empty());  // NOLINT(bugprone-use-after-move)
  }
  // Each of the three homes was removed by its last owner, and nothing else was made under base_.
  EXPECT_EQ(std::distance(fs::directory_iterator(base_), fs::directory_iterator()), 0);
}

TEST_F(TempDirTest, KeptDirectoryOutlivesItsOwnerWithItsContent) {
  RandomNameSource names;
  fs::path kept;
  {
    Result<TempDir> home = TempDir::create_in(base_, names);
    ASSERT_TRUE(home);
    const fs::path path = home.value().path();
    write_file(path / "settings.json", "{}");
    // If keep() fails, the empty path makes the comparison below fail with a readable message. On
    // success the owner lets go of the directory, so its path is empty and the scope exit removes
    // nothing.
    kept = home.value().keep().value_or(fs::path());
    EXPECT_EQ(kept, path);
    EXPECT_TRUE(home.value().path().empty());
    EXPECT_TRUE(home.value().remove());  // holds nothing now
  }
  EXPECT_TRUE(fs::is_regular_file(kept / "settings.json"));
}

TEST_F(TempDirTest, RemoveReportsAndLeavesNothingForTheDestructor) {
  RandomNameSource names;
  fs::path path;
  {
    Result<TempDir> created = TempDir::create_in(base_, names);
    ASSERT_TRUE(created) << describe(created.error());
    TempDir home = std::move(created).value();
    // Copied before remove(), which empties the path held by the owner.
    path = home.path();
    fs::create_directories(path / "a" / "b");
    write_file(path / "a" / "b" / "file", "x");

    const Result<void> removed = home.remove();
    EXPECT_TRUE(removed) << describe(removed.error());
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_TRUE(home.path().empty());
    // A second call has nothing to remove and still succeeds, so callers need not track whether
    // they have called it.
    EXPECT_TRUE(home.remove());

    // Whatever appears there later is not the owner's any more.
    fs::create_directory(path);
  }
  EXPECT_TRUE(fs::is_directory(path));

  // Someone else removed it first: the home is gone, as asked.
  Result<TempDir> created = TempDir::create_in(base_, names);
  ASSERT_TRUE(created);
  // The directory is empty, so the non-recursive remove is enough. The owner still holds the path
  // and must treat the missing directory as success.
  fs::remove(created.value().path());
  EXPECT_TRUE(created.value().remove());
}

#ifndef _WIN32
TEST_F(TempDirTest, RemovalNeverFollowsLinksOutOfTheHome) {
  const fs::path outside = base_ / "outside";
  fs::create_directory(outside);
  write_file(outside / "sentinel", "keep me");
  fs::path path;
  {
    RandomNameSource names;
    Result<TempDir> home = TempDir::create_in(base_, names);
    ASSERT_TRUE(home) << describe(home.error());
    path = home.value().path();
    // The links cover a directory, a file, a directory one level down and a missing target.
    // Removal must delete the links themselves; following one of those into outside would take the
    // sentinel with it.
    fs::create_directory_symlink(outside, path / "dir-link");
    fs::create_symlink(outside / "sentinel", path / "file-link");
    fs::create_directory(path / "sub");
    fs::create_directory_symlink(outside, path / "sub" / "nested-link");
    fs::create_symlink(path / "missing", path / "dangling-link");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(fs::is_regular_file(outside / "sentinel"));

  // A link given as the root itself goes, its target stays.
  fs::create_directory_symlink(outside, base_ / "root-link");
  ASSERT_TRUE(remove_tree(base_ / "root-link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "root-link")));
  EXPECT_TRUE(fs::is_regular_file(outside / "sentinel"));
}

// Takes every free descriptor, as other threads' pipes do while many cases run at once, until
// released. The limit is lowered first so that is quick; both are undone at the end.
class DescriptorShortage {
 public:
  // The limit is read before take() lowers it, so the destructor has the original value to put
  // back.
  DescriptorShortage() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;
  // Releasing here covers a test that returns early from a failed assertion, and does nothing if
  // release() has already run.
  ~DescriptorShortage() {
    release();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

  // Returns what opening one more descriptor failed with.
  int take() {
    rlimit lowered = saved_;
    // Only the soft limit changes, and it is never raised: 1024 becomes 64, while 32 stays 32. The
    // hard limit stays as it was, so an unprivileged process can restore the old value.
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 64);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    // release() may be called from another thread, so held_ is touched only under the lock.
    const std::lock_guard lock(mutex_);
    for (;;) {
      // The loop is meant to end by failing. Close-on-exec keeps the held descriptors out of
      // programs started meanwhile.
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        return errno;
      }
      held_.push_back(fd);
    }
  }

  void release() {
    const std::lock_guard lock(mutex_);
    for (const int fd : held_) {
      ::close(fd);
    }
    // Forgetting the numbers makes a second release harmless. Otherwise it would close descriptors
    // that the system has since handed to someone else under the same numbers.
    held_.clear();
  }

 private:
  rlimit saved_{};
  std::mutex mutex_;
  std::vector<int> held_;
};

// Enough nesting that the walk needs several descriptors at once.
void populate(const fs::path& root) {
  fs::create_directories(root / "a" / "b" / "c");
  fs::create_directories(root / "d" / "e");
  // Files lie at the root and at several depths, while d holds nothing but a directory.
  for (const char* file : {"f", "a/f", "a/b/f", "a/b/c/f", "d/e/f"}) {
    write_file(root / file, "x");
  }
}

TEST_F(TempDirTest, RemovalWaitsOutADescriptorShortage) {
  RandomNameSource names;
  Result<TempDir> created = TempDir::create_in(base_, names);
  ASSERT_TRUE(created) << describe(created.error());
  TempDir home = std::move(created).value();
  const fs::path path = home.path();
  populate(path);

  // Lives outside the block so that the result is checked after the descriptors are back.
  Result<void> removed;
  {
    DescriptorShortage shortage;
    // The helper is running before the shortage starts: starting a thread may itself need a
    // descriptor (sanitizers probe memory through a pipe).
    std::latch running(1);
    // Holds the helper back until the shortage is complete, so that its 200 ms count from then.
    std::latch taken(1);
    // Declared after the shortage and the latches, so it is joined before they are destroyed; the
    // lambda uses them by reference.
    const std::jthread relief([&] {
      running.count_down();
      taken.wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      shortage.release();
    });
    running.wait();
    const int error = shortage.take();
    // Must come before the assertion. An early return with the latch still closed would leave the
    // helper waiting, and joining it would never end.
    taken.count_down();
    ASSERT_EQ(error, EMFILE);
    // Starts with no descriptor free; the helper frees them about 200 ms later.
    removed = home.remove();
  }
  EXPECT_TRUE(removed) << describe(removed.error());
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

// A home goes with the descriptors it holds, though every other one is taken for good, and
// the walk holds the same few at any depth.
TEST_F(TempDirTest, RemovalNeedsNoDescriptorBeyondThoseTheHomeHolds) {
  // The lowered limit is at most 64, so a walk that held one descriptor for each of 200 levels
  // could not finish.
  for (const int depth : {3, 200}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    RandomNameSource names;
    Result<TempDir> created = TempDir::create_in(base_, names);
    ASSERT_TRUE(created) << describe(created.error());
    TempDir home = std::move(created).value();
    const fs::path path = home.path();
    populate(path);
    fs::path deep = path;
    for (int level = 0; level < depth; ++level)
      deep /= "n";
    fs::create_directories(deep);
    write_file(deep / "f", "x");
    Result<void> removed;
    const auto started = std::chrono::steady_clock::now();
    {
      DescriptorShortage shortage;
      // Nothing releases the descriptors before the block ends, so waiting for one would be in
      // vain, and the time limit below would expose it.
      ASSERT_EQ(shortage.take(), EMFILE);
      removed = home.remove();
    }
    EXPECT_TRUE(removed) << describe(removed.error());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1))
        << "it waited for a descriptor";
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  }
}

TEST_F(TempDirTest, ShortageOutlastingThePatienceIsReportedWithItsCause) {
  const fs::path tree = base_ / "tree";
  populate(tree);
  Result<void> removed;
  {
    DescriptorShortage shortage;
    ASSERT_EQ(shortage.take(), EMFILE);
    // Given a bare path, the walk has no descriptor from a home to start with and must open the
    // root. It gives up after 50 ms instead of the default patience.
    removed = remove_tree(tree, std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(removed);
  // The directory it could not open, not the "not empty" that follows from it.
  EXPECT_EQ(removed.error().operation, "open directory");
  // The root is the first directory to be opened, so the failure comes before anything is deleted,
  // and the deepest file is still there.
  EXPECT_EQ(removed.error().path, tree);
  EXPECT_EQ(removed.error().code, std::errc::too_many_files_open) << describe(removed.error());
  EXPECT_TRUE(describe(removed.error()).starts_with("open directory " + tree.string() + ": "))
      << describe(removed.error());
  EXPECT_TRUE(fs::exists(tree / "a" / "b" / "c" / "f"));

  // With descriptors available again the same tree goes, so the failed attempt left it removable.
  EXPECT_TRUE(remove_tree(tree));
  EXPECT_FALSE(fs::exists(tree));
}

// A home made but not opened for want of a descriptor goes again, and the error says why
// without blaming a replacement.
TEST_F(TempDirTest, HomeThatCannotBeOpenedIsRemovedAndTheRealErrorSaid) {
  RandomNameSource names;
  // Filled during the shortage and read after it, so the checks themselves do not run short of
  // descriptors.
  std::optional<Result<TempDir>> created;
  {
    DescriptorShortage shortage;
    ASSERT_EQ(shortage.take(), EMFILE);
    created.emplace(TempDir::create_in(base_, names));
  }
  ASSERT_FALSE(*created);
  const Error& error = created->error();
  EXPECT_EQ(error.code, std::errc::too_many_files_open) << describe(error);
  ASSERT_TRUE(error.path);
  EXPECT_EQ(error.path->parent_path(), base_);
  // The expected reason is built from an error that carries only the code, so any extra
  // explanation in the real message would fail the comparison.
  EXPECT_EQ(describe(error), "create temporary directory " + error.path->string() + ": " +
                                 describe_reason(Error{{}, {}, error.code, {}}));
  // Listing the base needs a descriptor itself, so this waits until the shortage is over. An empty
  // base shows that the directory made before the failure was removed again.
  EXPECT_EQ(std::distance(fs::directory_iterator(base_), fs::directory_iterator()), 0);
}

class ScopedCwd {
 public:
  // The initializer reads the current directory before the body changes it. Scopes nest, each
  // going back to the directory it found.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST_F(TempDirTest, SystemTempDirectoryFollowsTmpdirMadeAbsolute) {
  fs::create_directory(base_ / "rel");
  const ScopedCwd cwd(base_);
  // Asked from the system rather than taken from base_, because the current directory comes back
  // with symbolic links resolved and base_ may contain some.
  const fs::path here = fs::current_path();
  struct Case {
    const char* tmpdir;
    fs::path expected;
  };
  // Unset and empty both fall back to /tmp, a relative value is joined to the current directory,
  // and an absolute one is used as it is.
  const Case cases[] = {
      {nullptr, "/tmp"},
      {"", "/tmp"},
      {"rel", here / "rel"},
      {base_.c_str(), base_},
  };
  for (const Case& c : cases) {
    // A null pointer becomes nullopt, which means unset and is a different case from a variable
    // set to the empty string.
    const test_support::ScopedEnvironmentVariable env(
        "TMPDIR", c.tmpdir ? std::optional<std::string>(c.tmpdir) : std::nullopt);
    Result<fs::path> dir = system_temp_directory();
    ASSERT_TRUE(dir) << (c.tmpdir ? c.tmpdir : "(unset)");
    EXPECT_EQ(dir.value(), c.expected) << (c.tmpdir ? c.tmpdir : "(unset)");
  }

  // The default home lands there too and stays absolute after the directory changes.
  const test_support::ScopedEnvironmentVariable env("TMPDIR", "rel");
  fs::path path;
  {
    Result<TempDir> home = TempDir::create();
    ASSERT_TRUE(home) << describe(home.error());
    path = home.value().path();
    EXPECT_EQ(path.parent_path(), here / "rel");
    const ScopedCwd elsewhere("/");
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(TempDirTest, CurrentDirectoryFailureCarriesNoPath) {
  fs::create_directory(base_ / "gone");
  const ScopedCwd cwd(base_ / "gone");
  // The process now stands in a directory that no longer exists, so its current path cannot be
  // found and a relative TMPDIR cannot be made absolute.
  fs::remove(base_ / "gone");
  const test_support::ScopedEnvironmentVariable env("TMPDIR", "rel");
  Result<fs::path> dir = system_temp_directory();
  ASSERT_FALSE(dir);
  // What failed is the lookup of the current directory, so there is no path to name. A relative
  // base given to create_in fails in the same way.
  EXPECT_FALSE(dir.error().path);
  EXPECT_TRUE(dir.error().code);

  RandomNameSource names;
  Result<TempDir> home = TempDir::create_in("rel", names);
  ASSERT_FALSE(home);
  EXPECT_FALSE(home.error().path);
}
#endif

// The 1600 names come from 62^6, about 57 billion, so with independent even draws the chance of
// even one collision is roughly 1 in 44000. A retry therefore points to threads drawing the same
// sequence.
TEST_F(TempDirTest, ConcurrentHomesAreDistinctWithoutCollisions) {
  constexpr int kThreads = 8;
  constexpr int kHomesPerThread = 200;

  // Counts draws, so a shared or time-based seed shows up as retries.
  class CountingNames final : public NameSource {
   public:
    std::string next_name() override {
      ++drawn;
      return inner.next_name();
    }
    void reseed() override { inner.reseed(); }
    RandomNameSource inner;
    std::size_t drawn = 0;
  };

  // Sized before the threads start, and each thread writes only the slots of its own index, so no
  // lock is needed and no vector of slots moves.
  std::vector<std::vector<TempDir>> homes(kThreads);
  std::vector<std::size_t> drawn(kThreads);
  std::vector<std::string> failures(kThreads);
  {
    // The threads are joined when this block ends, which makes the results complete before they
    // are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The index is captured by value because the loop goes on changing t while the threads run.
      threads.emplace_back([&, t] {
        CountingNames names;
        for (int i = 0; i < kHomesPerThread; ++i) {
          Result<TempDir> home = TempDir::create_in(base_, names);
          if (!home) {
            // Handed over as text for the main thread to assert on. An assertion inside the lambda
            // would end only the lambda, not the test.
            failures[t] = describe(home.error());
            return;
          }
          // Homes stay alive until all threads are done, so their names remain taken and a
          // repeated one has to collide.
          homes[t].push_back(std::move(home).value());
        }
        drawn[t] = names.drawn;
      });
    }
  }
  std::set<fs::path> paths;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(failures[t], "");
    // One draw per home means no retries; 201 would mean that one name was already taken.
    EXPECT_EQ(drawn[t], static_cast<std::size_t>(kHomesPerThread));
    for (const TempDir& home : homes[t]) {
      paths.insert(home.path());
    }
  }
  // Equal paths would merge in the set and leave fewer than 8 * 200 = 1600.
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kThreads * kHomesPerThread));
  homes.clear();
  EXPECT_EQ(std::distance(fs::directory_iterator(base_), fs::directory_iterator()), 0);
}

// Closing the registry lasts for the process, so this runs in a child of its own.
TEST_F(TempDirTest, InterruptRemovesEveryHomeAndTemporaryFileAndCountsOnlyHomes) {
  // The threadsafe style starts the test program anew for the child, which runs SetUp again and so
  // has a scratch home of its own. Exit codes 10 to 15 tell which step failed. After
  // close_temp_dirs() new homes and files are refused, and then remove_all_temp_dirs() clears what
  // is registered. It must report 2, for first and second: the base and the kept home left the
  // registry through keep(), and the temporary file is removed but not counted.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child ends through exit codes; it runs no thread of its own then.
  // NOLINTBEGIN(concurrency-mt-unsafe)
  EXPECT_EXIT(
      {
        // Out of the registry, so that only what the case makes is counted.
        const fs::path base = scratch_->keep().value();
        RandomNameSource names;
        Result<TempDir> first = TempDir::create_in(base, names);
        Result<TempDir> second = TempDir::create_in(base, names);
        Result<TempDir> kept = TempDir::create_in(base, names);
        if (!first || !second || !kept)
          std::exit(10);
        (void)first.value().directory().write_file("f", "x");
        const fs::path kept_path = kept.value().keep().value();
        const fs::path file_path = base / "report.tmp";
        Result<TemporaryFile> file = TemporaryFile::create(
            file_path, [&]() -> Result<void> { return support::write_file(file_path, "partial"); });
        if (!file)
          std::exit(11);
        close_temp_dirs();
        if (TempDir::create_in(base, names) ||
            TemporaryFile::create(base / "late", [] { return Result<void>(); }))
          std::exit(12);
        if (remove_all_temp_dirs().temp_dirs != 2)
          std::exit(13);
        // Their owners' handles go with the process; on Windows a directory removed while one
        // is open stays visible until it closes.
        const fs::path first_path = first.value().path();
        const fs::path second_path = second.value().path();
        (void)first.value().keep();
        (void)second.value().keep();
        if (fs::exists(first_path) || fs::exists(second_path) || fs::exists(file_path))
          std::exit(14);
        if (!fs::exists(kept_path))
          std::exit(15);
        (void)remove_tree(base);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // NOLINTEND(concurrency-mt-unsafe)
}

// With --keep-home a failing case keeps its home, but an interrupt removes every home: one kept
// while the interrupt is stopping the tools is left to it, removed and counted once gone.
TEST_F(TempDirTest, NothingIsKeptOnceAnInterruptIsBeingHandled) {
  // Here keep() comes after close_temp_dirs(), so it must fail and still empty the owner's path.
  // The directory stays registered, which is why remove_all_temp_dirs() has to count 1 and the
  // path has to be gone. Called before the closing, as for the base, keep() succeeds and takes the
  // directory out of the count.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // NOLINTBEGIN(concurrency-mt-unsafe)
  EXPECT_EXIT(
      {
        const fs::path base = scratch_->keep().value();
        RandomNameSource names;
        Result<TempDir> home = TempDir::create_in(base, names);
        if (!home)
          std::exit(10);
        const fs::path path = home.value().path();
        (void)home.value().directory().write_file("settings.json", "{}");
        close_temp_dirs();
        if (home.value().keep())
          std::exit(11);
        if (!home.value().path().empty())
          std::exit(12);
        if (remove_all_temp_dirs().temp_dirs != 1)
          std::exit(13);
        if (fs::exists(fs::symlink_status(path)))
          std::exit(14);
        (void)remove_tree(base);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // NOLINTEND(concurrency-mt-unsafe)
}

}  // namespace
}  // namespace support
