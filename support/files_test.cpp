#include "support/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/text.h"
#include "test_support/scripted_names.h"

#ifdef _WIN32
#include <optional>

#include "support/long_path_win32.h"
#endif

#ifdef __linux__
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "support/file_descriptor.h"
#endif

namespace support {
namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  FilesTest() {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("files-test-" + std::to_string(random()));
    fs::create_directory(root_);
  }
  ~FilesTest() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  static std::string content(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
  }

  fs::path root_;
};

TEST_F(FilesTest, CreateDirectoriesMakesParentsAndAcceptsAnExistingDirectory) {
  const fs::path deep = root_ / "a" / "b c" / "d";
  ASSERT_TRUE(support::create_directories(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(support::create_directories(deep));
}

TEST_F(FilesTest, CreateDirectoriesFailsOnAFileWithThePathAndReason) {
  const fs::path file = root_ / "file";
  std::ofstream(file) << "x";
  for (const fs::path& target : {file, file / "below"}) {
    const Result<void> result = support::create_directories(target);
    ASSERT_FALSE(result) << target;
    EXPECT_EQ(result.error().operation, "create directory");
    EXPECT_EQ(result.error().path, target);
    EXPECT_TRUE(result.error().code) << describe(result.error());
  }
}

TEST_F(FilesTest, WriteFileStoresBytesExactlyAndTruncates) {
  const fs::path path = root_ / "data.json";
  const std::string bytes("{\"ids\":[]}\r\n\n\0\x1a\xff end", 19);
  ASSERT_TRUE(support::write_file(path, "a much longer earlier content that must vanish"));
  ASSERT_TRUE(support::write_file(path, bytes));
  EXPECT_EQ(content(path), bytes);
  ASSERT_TRUE(support::write_file(path, ""));
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(FilesTest, ReplaceFileSwapsTheWholeContentAndLeavesNothingBeside) {
  const fs::path path = root_ / "report.xml";
  ASSERT_TRUE(support::replace_file(path, "first, and longer"));
  ASSERT_TRUE(support::replace_file(path, "second"));
  EXPECT_EQ(content(path), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);

  // A directory in the way, or a missing parent: the failure names the path; nothing is left.
  fs::create_directory(root_ / "taken");
  fs::create_directory(root_ / "taken" / "inside");
  for (const fs::path& refused : {root_ / "taken", root_ / "missing" / "report.xml"}) {
    const Result<void> result = support::replace_file(refused, "x");
    ASSERT_FALSE(result) << refused;
    EXPECT_THAT(describe(result.error()), HasSubstr(path_to_text(refused.parent_path())));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 2);
}

using test_support::ScriptedNames;

// A name that is taken, by a file or by a link planted to redirect the write, is passed over
// for a fresh one: neither is opened or followed.
TEST_F(FilesTest, ReplaceFileCreatesItsFileAfreshUnderAnotherName) {
  const fs::path path = root_ / "report.xml";
  std::ofstream(root_ / ".tmpTAKEN") << "someone else's";
  std::ofstream(root_ / "victim") << "untouched";
  std::vector<std::string> names{".tmpTAKEN"};
#ifndef _WIN32
  fs::create_symlink(root_ / "victim", root_ / ".tmpLINKED");
  names.push_back(".tmpLINKED");
#endif
  names.push_back(".tmpFRESH");
  ScriptedNames scripted(names);
  const Result<void> result = support::replace_file(path, "report", scripted);
  ASSERT_TRUE(result) << describe(result.error());
  EXPECT_EQ(content(path), "report");
  EXPECT_EQ(content(root_ / ".tmpTAKEN"), "someone else's");
  EXPECT_EQ(content(root_ / "victim"), "untouched");
  EXPECT_FALSE(fs::exists(root_ / ".tmpFRESH"));

  // Every name taken: the failure says so and names the folder.
  ScriptedNames always_taken({".tmpTAKEN"});
  const Result<void> refused = support::replace_file(path, "x", always_taken);
  ASSERT_FALSE(refused);
  // The code as the system numbers it (on Windows, ERROR_FILE_EXISTS rather than EEXIST).
  const std::error_code code = system_equivalent(refused.error().code);
  EXPECT_EQ(describe(refused.error()), "create a temporary file in " + path_to_text(root_) +
                                           ": too many temporary files exist (os error " +
                                           std::to_string(code.value()) + ", category " +
                                           code.category().name() + ")");
  EXPECT_EQ(content(path), "report");
}

// The name limit is 255 bytes (UTF-16 units on Windows): a file beside named after the report
// would pass it.
TEST_F(FilesTest, ReplaceFileTakesANameAsLongAsTheFolderAllows) {
  const fs::path path = root_ / std::string(250, 'r');
  const Result<void> result = support::replace_file(path, "long");
  ASSERT_TRUE(result) << describe(result.error());
  EXPECT_EQ(content(path), "long");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, CheckReplaceableFindsWhatWouldFailAndLeavesNothing) {
  fs::create_directory(root_ / "folder");
  const struct {
    fs::path path;
    std::string line;  // the start of the error's line; empty when the path is fine
  } cases[] = {
      {root_ / "report.xml", ""},
      {"relative-report.xml", ""},
      {root_ / "missing" / "report.xml",
       "create a temporary file in " + path_to_text(root_ / "missing") + ": "},
      {root_ / "folder", "replace " + path_to_text(root_ / "folder") + ": "},
  };
  for (const auto& c : cases) {
    const Result<void> result = support::check_replaceable(c.path);
    if (c.line.empty()) {
      EXPECT_TRUE(result) << c.path << ": " << describe(result.error());
    } else {
      ASSERT_FALSE(result) << c.path;
      EXPECT_TRUE(describe(result.error()).starts_with(c.line)) << describe(result.error());
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists("relative-report.xml"));
}

#ifdef _WIN32
// A device in any spelling the running system takes for one is written into, never replaced;
// one it takes for a file is replaced as a file. The check before a run agrees with the write.
TEST_F(FilesTest, ReplaceFileWritesIntoWhatTheSystemTakesForADevice) {
  const struct {
    fs::path path;
    bool always_a_device;
  } cases[] = {
      {"NUL", true},
      {"NUL:", true},
      {root_ / "nul.xml", false},
      {root_ / "nul .xml", false},
      {root_ / "nul.tar.gz", false},
      {"CONOUT$", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(path_to_text(c.path));
    const std::optional<std::wstring> resolved = win32::resolved_name(c.path);
    ASSERT_TRUE(resolved);
    const bool device = win32::is_device_name(*resolved);
    if (c.always_a_device) {
      EXPECT_TRUE(device) << path_to_text(*resolved);
    }
    const Result<void> checked = support::check_replaceable(c.path);
    const Result<void> replaced = support::replace_file(c.path, "<?xml?>\n");
    if (!checked) {
      // Only a device that cannot be opened here, such as a console where there is none.
      EXPECT_TRUE(device);
      EXPECT_THAT(describe(checked.error()), HasSubstr("open for writing " + path_to_text(c.path)));
      EXPECT_FALSE(replaced);
      continue;
    }
    EXPECT_TRUE(replaced) << describe(replaced.error());
    if (!device) {
      EXPECT_EQ(content(c.path), "<?xml?>\n");
      fs::remove(c.path);
    }
  }
  EXPECT_TRUE(fs::is_empty(root_));
}
#endif

#ifdef __linux__
// A replaced 0600 report must not become readable by everyone.
TEST_F(FilesTest, ReplaceFileKeepsThePermissionsOfTheFileItReplaces) {
  const fs::path path = root_ / "report.xml";
  for (const fs::perms kept : {fs::perms(0600), fs::perms(0751)}) {
    ASSERT_TRUE(support::write_file(path, "old"));
    fs::permissions(path, kept);
    ASSERT_TRUE(support::replace_file(path, "new"));
    EXPECT_EQ(fs::status(path).permissions(), kept);
    EXPECT_EQ(content(path), "new");
  }
}

// An owner-only file is its owner's alone from the start, and stays so whatever mode the file
// it replaces had.
TEST_F(FilesTest, ReplaceFileOwnerOnlyMakesANewFilePrivate) {
  const fs::path path = root_ / "x.alarm";
  const support::ReplaceOptions options{.durable = true, .owner_only = true};
  ASSERT_TRUE(support::replace_file(path, "first", options));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
  fs::permissions(path, fs::perms(0640));
  ASSERT_TRUE(support::replace_file(path, "second", options));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
  EXPECT_EQ(content(path), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, CheckReplaceableRefusesAReadOnlyFolder) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "root may write into a read-only folder";
  const fs::path folder = root_ / "read-only";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms(0555));
  const Result<void> result = support::check_replaceable(folder / "report.xml");
  fs::permissions(folder, fs::perms(0755));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, std::errc::permission_denied) << describe(result.error());
  EXPECT_EQ(result.error().path, folder);
}

// A device or a FIFO at the path is written into, never replaced by a regular file; a link is
// replaced itself, and what it points to is left alone.
TEST_F(FilesTest, ReplaceFileWritesIntoDevicesAndFifosAndReplacesLinks) {
  const std::string bytes = "<?xml?>\n";
  std::ofstream(root_ / "target") << "the link's target";
  const fs::path device = ::geteuid() == 0 ? root_ / "nulldev" : fs::path("/dev/null");
  if (::geteuid() == 0) {
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0)
        << std::generic_category().message(errno);
  }
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(root_ / "target", root_ / "link");

  const struct {
    fs::path path;
    fs::file_type after;
  } cases[] = {
      {device, fs::file_type::character},
      {root_ / "fifo", fs::file_type::fifo},
      {root_ / "link", fs::file_type::regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A reader already there, so that opening the FIFO for writing does not wait; what is
    // written fits in its buffer.
    const FileDescriptor reader(c.after == fs::file_type::fifo
                                    ? ::open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                                    : -1);
    const Result<void> result = support::replace_file(c.path, bytes);
    if (!result) {
      ADD_FAILURE() << describe(result.error());
    }
    EXPECT_EQ(fs::symlink_status(c.path).type(), c.after);
    if (reader) {
      char received[64] = {};
      const ssize_t got = ::read(reader.get(), received, sizeof received);
      EXPECT_EQ(std::string(received, static_cast<std::size_t>(std::max<ssize_t>(got, 0))), bytes);
    }
    if (c.after == fs::file_type::regular) {
      EXPECT_EQ(content(c.path), bytes);
    }
    EXPECT_TRUE(support::check_replaceable(c.path));
  }
  EXPECT_EQ(content(root_ / "target"), "the link's target");
  // Only what the test made: the device (as root), the FIFO, the link and its target.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()),
            ::geteuid() == 0 ? 4 : 3);
}
#endif

TEST_F(FilesTest, WriteFileFailureCarriesThePathAndTheSystemReason) {
  const struct {
    fs::path path;
    std::errc reason;
  } cases[] = {
      {root_ / "missing" / "file", std::errc::no_such_file_or_directory},
#ifdef _WIN32
      {root_, std::errc::permission_denied},  // what the C runtime says for a directory
#else
      {root_, std::errc::is_a_directory},
#endif
  };
  for (const auto& c : cases) {
    const Result<void> result = support::write_file(c.path, "x");
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().path, c.path);
    EXPECT_EQ(result.error().code, c.reason) << describe(result.error());
  }
}

#ifdef __linux__
// A child that another thread spawns while a file is being written must not inherit it. The
// descriptor is caught mid-write: the bytes go into a FIFO that is drained only after a look.
TEST_F(FilesTest, WriteFileDescriptorIsClosedOnExec) {
  const fs::path fifo = root_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader first, so that opening for writing does not wait for one.
  const FileDescriptor reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0);
  const std::string bytes(1 << 20, 'x');  // far more than a pipe holds: the write has to wait
  std::future<Result<void>> written =
      std::async(std::launch::async, [&] { return support::write_file(fifo, bytes); });

  using namespace std::chrono_literals;
  std::optional<int> descriptor_flags;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!descriptor_flags && std::chrono::steady_clock::now() < deadline) {
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(entry.path().filename().string());
      std::error_code gone;
      if (fd != reader.get() && fs::read_symlink(entry.path(), gone) == fifo)
        descriptor_flags = ::fcntl(fd, F_GETFD);
    }
    std::this_thread::sleep_for(1ms);
  }

  std::string received;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(reader.get(), chunk, sizeof chunk);
    if (got > 0)
      received.append(chunk, static_cast<std::size_t>(got));
    else if (got == 0 && written.wait_for(0s) == std::future_status::ready)
      break;  // the writer has closed its end
    else
      std::this_thread::sleep_for(1ms);
  }
  const Result<void> result = written.get();
  EXPECT_TRUE(result) << describe(result.error());
  EXPECT_EQ(received.size(), bytes.size());
  ASSERT_TRUE(descriptor_flags) << "write_file's descriptor was never seen";
  EXPECT_NE(*descriptor_flags & FD_CLOEXEC, 0) << "flags " << *descriptor_flags;
}
#endif

}  // namespace
}  // namespace support
