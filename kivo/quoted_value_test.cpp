#include "kivo/quoted_value.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo {
namespace {

TEST(QuotedValue, KeepsMessagesOnOneLine) {
  EXPECT_EQ(quoted_value("plain text"), "\"plain text\"");
  EXPECT_EQ(quoted_value("say \"hi\""), R"("say \"hi\"")");
  EXPECT_EQ(quoted_value("C:\\Users\\me"), R"("C:\Users\me")");
  EXPECT_EQ(quoted_value(std::string("a\nb\r\tc\0d\x1b\x7f", 10)), R"("a\nb\r\tc\x00d\x1B\x7F")");
  EXPECT_EQ(quoted_value("Café ☕"), "\"Café ☕\"");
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
