#pragma once

// Writing what a failing try leaves (--artifacts) into the case's folder of them.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runner/checks.h"
#include "support/directory.h"
#include "support/error.h"

namespace runner {

// The folders of one case's failing tries: the first write replaces the case's folder whole,
// later tries of the same run add theirs beside it.
class CaseArtifactsFolder {
 public:
  // folder is the case's own, below the run's artifacts folder; with several tries allowed
  // each failing try writes into try-N below it.
  CaseArtifactsFolder(std::filesystem::path folder, bool several_tries)
      : folder_(std::move(folder)), several_tries_(several_tries) {}

  // Writes the try's artifacts; notes gathers what was left out (entries that are not
  // regular files or folders). Returns the folder they went to.
  support::Result<std::filesystem::path> write(std::size_t try_number, const Artifacts& artifacts,
                                               std::vector<std::string>& written,
                                               std::vector<std::string>& notes);

  const std::filesystem::path& path() const { return folder_; }

 private:
  std::filesystem::path folder_;
  bool several_tries_;
  std::optional<support::Directory> opened_{};
};

// Makes the run's artifacts folder (and its parents) when missing, before the first case; an
// error says why it cannot be.
support::Result<std::filesystem::path> prepare_artifacts_folder(
    const std::filesystem::path& folder);

}  // namespace runner
