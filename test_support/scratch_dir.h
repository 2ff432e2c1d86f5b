#pragma once

#include <filesystem>

#include "support/temp_dir.h"

namespace test_support {

// A fresh directory for one test, removed with its contents when the test is done. Throws
// std::runtime_error with the reason when it cannot be made, which fails the test.
class ScratchDir {
 public:
  ScratchDir();

  const std::filesystem::path& path() const { return directory_.path(); }
  const support::Directory& directory() const { return directory_.directory(); }

 private:
  support::TempDir directory_;
};

}  // namespace test_support
