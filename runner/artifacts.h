#pragma once

// Writing what a failing try leaves (--artifacts) into the case's folder of them.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "runner/checks.h"
#include "support/error.h"

namespace runner {

// The folders of one case's failing tries: the first write replaces the case's folder whole,
// later tries of the same run add theirs beside it. Each is written under a temporary name
// beside where it goes, and put in place only once complete, so that a failure or an interrupt
// leaves the earlier folder whole; what is replaced is removed without following any link.
class CaseArtifactsFolder {
 public:
  // folder is the case's own, below the run's artifacts folder; with several tries allowed
  // each failing try writes into try-N below it.
  CaseArtifactsFolder(std::filesystem::path folder, bool several_tries)
      : folder_(std::move(folder)), several_tries_(several_tries) {}

  // Writes the try's artifacts; notes gathers what was left out (entries that cannot be read,
  // or are not regular files or folders). Returns the folder they went to; an error says too
  // that the earlier folder is left as it was.
  support::Result<std::filesystem::path> write(std::size_t try_number, const Artifacts& artifacts,
                                               std::vector<std::string>& written,
                                               std::vector<std::string>& notes);

  const std::filesystem::path& path() const { return folder_; }

 private:
  std::filesystem::path folder_;
  bool several_tries_;
  bool placed_ = false;
};

// Makes the run's artifacts folder (and its parents) when missing, before the first case; an
// error says why it cannot be.
support::Result<std::filesystem::path> prepare_artifacts_folder(
    const std::filesystem::path& folder);

}  // namespace runner
