#include <gtest/gtest.h>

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
  EXPECT_EQ(entry.source_file, "runner/case_declaration_test.cpp");
  EXPECT_EQ(entry.start_line, kDeclarationLine);
  EXPECT_EQ(entry.end_line, kDeclarationLine);
  EXPECT_EQ(entry.start_column, 13u);
  EXPECT_EQ(entry.end_column, 25u);
  EXPECT_TRUE(entry.entry().passed);
}

}  // namespace
}  // namespace runner
