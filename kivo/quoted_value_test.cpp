#include "kivo/quoted_value.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo {
namespace {

TEST(QuotedValue, KeepsMessagesOnOneLine) {
  const struct {
    std::string value;
    std::string quoted;
  } cases[] = {
      {"plain text", "\"plain text\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\Users\\me", R"("C:\Users\me")"},
      {std::string("a\nb\r\tc\0d\x1b\x7f", 10), R"("a\nb\r\tc\x00d\x1b\x7f")"},
      {"\x1b[31mred\x1b[0m", R"("\x1b[31mred\x1b[0m")"},
      {"Café ☕", "\"Café ☕\""},
      // Invalid UTF-8 and C1 controls (here CSI, U+009B) byte by byte, beside a quote.
      {"caf\xff\"\xc3", R"("caf\xff\"\xc3")"},
      {"\xc2\x9b"
       "2J",
       R"("\xc2\x9b2J")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted_value(c.value), c.quoted);
  }
}

TEST(QuotedValue, ShortensLongValuesOnCharacterBoundaries) {
  EXPECT_EQ(quoted_value(std::string(300, 'a')),
            "\"" + std::string(200, 'a') + "\"... (300 bytes)");

  // "é" would straddle the cut: it is left out whole.
  const std::string straddling = std::string(199, 'a') + "é" + std::string(50, 'b');
  EXPECT_EQ(quoted_value(straddling), "\"" + std::string(199, 'a') + "\"... (251 bytes)");
}

}  // namespace
}  // namespace kivo
