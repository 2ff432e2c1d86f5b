/*
 * Pins the hash, the generator, the partitions and the shuffle to known results over a fixed table
 * of entries that carry only names. The helpers build a new selection for each check, because
 * keep_partition and shuffle_cases change theirs in place, and reduce it to names for comparison.
 * Selections point into the table, which lives as long as the program.
 */
#include "runner/case_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace runner {
namespace {

// Order matters: the tests expect certain names at certain positions, and the pinned shuffle uses
// the first eight entries.
constexpr std::array kTable{
    CaseEntry{.name = "a"},
    CaseEntry{.name = "b"},
    CaseEntry{.name = "c"},
    CaseEntry{.name = "d"},
    CaseEntry{.name = "e"},
    CaseEntry{.name = "f"},
    CaseEntry{.name = "g"},
    CaseEntry{.name = "h"},
    CaseEntry{.name = "stdin_body_accepted"},
    CaseEntry{.name = "message_file_body_accepted"},
    CaseEntry{.name = "positional_mangled_body_rejected"},
};

Selection whole_table(std::size_t filtered_out = 0) {
  Selection selection{.cases = {}, .filtered_out = filtered_out};
  for (const CaseEntry& entry : kTable) {
    selection.cases.push_back({.entry = &entry});
  }
  return selection;
}

std::vector<std::string_view> names(const Selection& selection) {
  std::vector<std::string_view> result;
  for (const ScheduledCase& scheduled : selection.cases) {
    result.push_back(scheduled.entry->name);
  }
  return result;
}

// Sorted, so that two selections compare by content whatever their order.
std::vector<std::string_view> sorted_names(const Selection& selection) {
  std::vector<std::string_view> result = names(selection);
  std::ranges::sort(result);
  return result;
}

TEST(CaseOrder, HashAndGeneratorMatchTheirPublishedValues) {
  // FNV-1a test vectors, and SplitMix64's first outputs from seed 0.
  EXPECT_EQ(name_hash(""), 0xcbf29ce484222325u);
  EXPECT_EQ(name_hash("a"), 0xaf63dc4c8601ec8cu);
  EXPECT_EQ(name_hash("foobar"), 0x85944171f73967e8u);
  SplitMix64 random(0);
  EXPECT_EQ(random.next(), 0xe220a8397b1dcdafu);
  EXPECT_EQ(random.next(), 0x6e789e6aa1b965f4u);
}

TEST(CaseOrder, PartitionsCoverEverySelectedCaseExactlyOnce) {
  for (const Partition::Method method : {Partition::Method::count, Partition::Method::hash}) {
    for (std::size_t count = 1; count <= 5; ++count) {
      SCOPED_TRACE(std::string(method == Partition::Method::count ? "count" : "hash") + " of " +
                   std::to_string(count));
      // Keeps repeats, so a case that falls in two parts makes the comparison fail just as a lost
      // one does.
      std::vector<std::string_view> union_of_parts;
      for (std::size_t index = 1; index <= count; ++index) {
        // Starts from 2 filtered out, to show that keep_partition adds to the count rather than
        // setting it.
        Selection part = whole_table(2);
        keep_partition(part, {.method = method, .index = index, .count = count});
        EXPECT_EQ(part.filtered_out, 2 + kTable.size() - part.cases.size());
        std::ranges::copy(names(part), std::back_inserter(union_of_parts));
      }
      std::ranges::sort(union_of_parts);
      EXPECT_EQ(union_of_parts, sorted_names(whole_table()));
    }
  }
}

TEST(CaseOrder, PartitionByCountDealsRoundRobinAndByHashFollowsTheName) {
  Selection by_count = whole_table();
  // Part 2 of 3 takes the positions with i % 3 equal to 1, which are 1, 4, 7 and 10.
  keep_partition(by_count, {.method = Partition::Method::count, .index = 2, .count = 3});
  EXPECT_EQ(names(by_count),
            (std::vector<std::string_view>{"b", "e", "h", "positional_mangled_body_rejected"}));

  // A case's part by hash does not depend on which other cases were selected.
  for (const CaseEntry& entry : kTable) {
    Selection alone{.cases = {{.entry = &entry}}, .filtered_out = 0};
    // The index is worked out from the entry's own hash, so the case must survive both alone and
    // among the whole table.
    const Partition partition{
        .method = Partition::Method::hash, .index = name_hash(entry.name) % 3 + 1, .count = 3};
    Selection all = whole_table();
    keep_partition(alone, partition);
    keep_partition(all, partition);
    EXPECT_EQ(alone.cases.size(), 1u) << entry.name;
    const std::vector<std::string_view> kept = names(all);
    EXPECT_NE(std::ranges::find(kept, entry.name), kept.end()) << entry.name;
  }
}

TEST(CaseOrder, ASeedGivesTheSameOrderEverywhere) {
  const std::vector<std::string_view> letters{"a", "b", "c", "d", "e", "f", "g", "h"};
  Selection selection;
  for (std::size_t i = 0; i < letters.size(); ++i) {
    // Takes only the table's first eight entries, so adding names at its end leaves the pinned
    // order as it is.
    selection.cases.push_back({.entry = &kTable[i]});
  }
  // Copied before the first shuffle, so both start from the same order; the result depends on the
  // starting order as well as on the seed.
  Selection again = selection;
  shuffle_cases(selection, 42);
  shuffle_cases(again, 42);
  // Pinned: a change here changes every recorded seed's order.
  EXPECT_EQ(names(selection),
            (std::vector<std::string_view>{"d", "b", "g", "c", "e", "a", "h", "f"}));
  EXPECT_EQ(names(again), names(selection));

  Selection other = whole_table();
  shuffle_cases(other, 43);
  // A shuffle may neither lose nor repeat a case. The seed is fixed, so the check that the order
  // changed gives the same answer on each run.
  EXPECT_EQ(sorted_names(other), sorted_names(whole_table()));
  EXPECT_NE(names(other), names(whole_table()));
}

}  // namespace
}  // namespace runner
