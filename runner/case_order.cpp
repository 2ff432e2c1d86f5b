/*
 * Narrows a Selection to one partition and reorders its cases, changing it in place. Hashing and
 * drawing use unsigned 64-bit arithmetic, which wraps the same way everywhere; only
 * fresh_shuffle_seed() takes anything from the system. A partition by count goes by position, so
 * it has to come before shuffling: shards with different seeds would otherwise overlap or miss
 * cases.
 */
#include "runner/case_order.h"

#include <random>
#include <utility>
#include <vector>

namespace runner {

std::uint64_t name_hash(std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : name) {
    // Where char is signed, a byte above 0x7f would be sign-extended without the cast and give
    // another hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  return hash;
}

std::uint64_t SplitMix64::next() {
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

std::uint64_t SplitMix64::below(std::uint64_t bound) {
  // Draws under 2^64 mod bound would make the low results likelier.
  const std::uint64_t threshold = (0 - bound) % bound;
  for (;;) {
    const std::uint64_t draw = next();
    // For bound 3, 2^64 mod 3 is 1, so only a draw of 0 is rejected.
    if (draw >= threshold)
      return draw % bound;
  }
}

void keep_partition(Selection& selection, const Partition& partition) {
  std::vector<ScheduledCase> kept;
  for (std::size_t i = 0; i < selection.cases.size(); ++i) {
    const ScheduledCase& scheduled = selection.cases[i];
    const std::uint64_t key = partition.method == Partition::Method::count
                                  ? static_cast<std::uint64_t>(i)
                                  : name_hash(scheduled.entry->name);
    // Parts count from 1: key 5 with count 3 falls in part 5 % 3 + 1 = 3.
    if (key % partition.count + 1 == partition.index)
      kept.push_back(scheduled);
    else
      ++selection.filtered_out;
  }
  selection.cases = std::move(kept);
}

void shuffle_cases(Selection& selection, std::uint64_t seed) {
  SplitMix64 random(seed);
  std::vector<ScheduledCase>& cases = selection.cases;
  for (std::size_t i = cases.size(); i > 1; --i) {
    const auto j = static_cast<std::size_t>(random.below(i));
    std::swap(cases[i - 1], cases[j]);
  }
}

std::uint64_t fresh_shuffle_seed() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) ^ device();
}

}  // namespace runner
