#include "support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace support {
namespace {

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

TEST(Describe, OneLineWithWhatWhereAndWhy) {
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  const std::string denied_text = " (os error " + std::to_string(denied.value()) + ", category " +
                                  denied.category().name() + ")";
  const struct {
    Error error;
    std::string line;
  } cases[] = {
      {{"create directory", "/tmp/a b", denied, {}},
       "create directory /tmp/a b: " + denied.message() + denied_text},
      {{"wait for", {}, denied, {}}, "wait for: " + denied.message() + denied_text},
      {{"spawn", "/bin/x", denied, "argument 2 holds NUL"},
       "spawn /bin/x: argument 2 holds NUL" + denied_text},
      {{"locate", "/p", {}, "no such tool"}, "locate /p: no such tool"},
      {{"check", {}, {}, {}}, "check"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(c.error), c.line);
}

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

}  // namespace
}  // namespace support
