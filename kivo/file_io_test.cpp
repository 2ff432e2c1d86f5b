#include "kivo/file_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "kivo/failure.h"
#include "support/files.h"
#include "support/text.h"
#include "test_support/scratch_dir.h"

namespace kivo {
namespace {

using ::testing::HasSubstr;

// Failures that hold even for root, which ignores permission bits.
TEST(ReplaceFileAtomically, NamesTheTemporaryFileItCouldNotCreate) {
  const test_support::ScratchDir scratch;
  ASSERT_TRUE(support::write_file(scratch.path() / "file", "x"));
  const std::filesystem::path directories[] = {
      scratch.path() / "missing",
      scratch.path() / "file",  // a file where a directory should be
  };
  for (const std::filesystem::path& directory : directories) {
    // The temporary file is ".<target name>.<random>.tmp" beside the target.
    const std::string named =
        "create temporary file \"" + support::path_to_text(directory / ".test-id.alarm.");
    const support::Result<void> written =
        replace_file_atomically(directory / "test-id.alarm", "body");
    if (written) {
      ADD_FAILURE() << "wrote into " << directory;
    } else {
      const std::string message = io_text(written.error());
      EXPECT_TRUE(message.starts_with(named)) << message;
      EXPECT_THAT(message, HasSubstr(".tmp\": "));
    }
  }
}

}  // namespace
}  // namespace kivo
