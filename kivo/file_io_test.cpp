#include "kivo/file_io.h"

#include <gtest/gtest.h>

#include <string>

#include "kivo/failure.h"
#include "kivo/scratch_dir_for_tests.h"
#include "support/text.h"

namespace kivo {
namespace {

// Failures that hold even for root, which ignores permission bits.
TEST(ReplaceFileAtomically, NamesTheTemporaryFileItCouldNotCreate) {
  const testing::ScratchDir scratch;
  testing::write_bytes(scratch.path() / "file", "x");
  const std::filesystem::path directories[] = {
      scratch.path() / "missing",
      scratch.path() / "file",  // a file where a directory should be
  };
  for (const std::filesystem::path& directory : directories) {
    // The temporary file is ".<target name>.<random>.tmp" beside the target.
    const std::string named =
        "create temporary file \"" + support::path_to_text(directory / ".test-id.alarm.");
    try {
      replace_file_atomically(directory / "test-id.alarm", "body");
      ADD_FAILURE() << "wrote into " << directory;
    } catch (const IoError& error) {
      const std::string message = error.what();
      EXPECT_TRUE(message.starts_with(named)) << message;
      EXPECT_NE(message.find(".tmp\": "), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace kivo
