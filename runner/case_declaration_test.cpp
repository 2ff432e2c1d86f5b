#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "runner/case_table.h"

namespace runner {
namespace {

// Indented, to show the span follows the name wherever the declaration stands.
// clang-format off
constexpr std::size_t kDeclarationLine = __LINE__ + 1;
  CASE_BODY(spanned_case) {}
// clang-format on

TEST(CaseEntry, RecordsTheSpanOfTheNameInItsDeclaration) {
  constexpr CaseEntry entry = CASE_ENTRY(spanned_case);
  EXPECT_EQ(entry.name, "spanned_case");
  EXPECT_EQ(shown_source_path(entry.source_file), "runner/case_declaration_test.cpp");
  EXPECT_EQ(entry.start_line, kDeclarationLine);
  EXPECT_EQ(entry.end_line, kDeclarationLine);
  EXPECT_EQ(entry.start_column, 13u);
  EXPECT_EQ(entry.end_column, 25u);
  EXPECT_TRUE(entry.run().passed);
}

// The root as the compilers spell it: g++ and clang++ with slashes, MSVC with backslashes. Only the
// project root itself is cut, never a folder that merely starts with its name.
TEST(ShownSourcePath, IsRelativeToTheProjectRootWithForwardSlashes) {
  const std::string root = PROJECT_SOURCE_ROOT;
  std::string backslashed_root = root;
  std::ranges::replace(backslashed_root, '/', '\\');
  const struct {
    std::string recorded;
    std::string shown;
  } cases[] = {
      {root + "/suite/case.cpp", "suite/case.cpp"},
      {backslashed_root + "\\suite\\case.cpp", "suite/case.cpp"},
      {"suite/case.cpp", "suite/case.cpp"},
      {root + "-other/suite/case.cpp", root + "-other/suite/case.cpp"},
      {root, root},
      {"", ""},
  };
  for (const auto& [recorded, shown] : cases)
    EXPECT_EQ(shown_source_path(recorded), shown) << recorded;
}

}  // namespace
}  // namespace runner
