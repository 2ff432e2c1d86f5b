#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace test_support {

// Hands out a fixed script of names (repeating the last one) and records what was asked.
class ScriptedNames final : public support::NameSource {
 public:
  explicit ScriptedNames(std::vector<std::string> names) : names_(std::move(names)) {}
  std::string next_name() override {
    const std::string& name = names_[std::min(drawn_, names_.size() - 1)];
    ++drawn_;
    return name;
  }
  void reseed() override { reseeded_after_.push_back(drawn_); }

  std::size_t drawn() const { return drawn_; }
  const std::vector<std::size_t>& reseeded_after() const { return reseeded_after_; }

 private:
  std::vector<std::string> names_;
  std::size_t drawn_ = 0;
  std::vector<std::size_t> reseeded_after_;
};

}  // namespace test_support
