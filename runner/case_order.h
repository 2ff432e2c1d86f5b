#pragma once

// Which of the selected cases run, and in what order: partitions for sharding a run across
// machines, and shuffling. Both are fixed functions of their inputs, so the same command line
// picks and orders the same cases on every platform and in every build.

#include <cstdint>
#include <string_view>

#include "runner/options.h"
#include "runner/selection.h"

namespace runner {

// FNV-1a, 64 bits, over the name's bytes: a partition by hash depends only on the name.
std::uint64_t name_hash(std::string_view name);

// SplitMix64 (Steele, Lea, Flood 2014): small, fully defined, the same everywhere.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // Uniform in [0, bound), by rejection; bound must be positive.
  std::uint64_t below(std::uint64_t bound);

 private:
  std::uint64_t state_;
};

// Keeps the cases in the partition and counts the others as filtered out. By count, the
// selected cases are dealt round robin in table order: case i (from 0) falls in part
// i % N + 1. By hash, a case falls in part name_hash(name) % N + 1.
void keep_partition(Selection& selection, const Partition& partition);

// Reorders the cases by Fisher-Yates driven by SplitMix64(seed).
void shuffle_cases(Selection& selection, std::uint64_t seed);

// A seed for --shuffle without --shuffle-seed, from the system's random source.
std::uint64_t fresh_shuffle_seed();

}  // namespace runner
