#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "runner/json_reporter.h"
#include "runner/junit_reporter.h"
#include "support/text.h"
#include "test_support/report_parsers.h"

namespace runner {
namespace {

TEST(StructuredReport, JsonStringsEscapeWhatRfc8259AsksAndRepairUtf8) {
  // The row with a NUL gives its length, because a string_view made from the literal alone would
  // stop at the first zero byte. The last row expects one U+FFFD for each bad byte: 0xff, and 0xc3
  // without its continuation.
  const struct {
    std::string_view text;
    std::string_view json;
  } cases[] = {
      {"plain é ☃", "\"plain é ☃\""},
      {"quote \" back\\slash", "\"quote \\\" back\\\\slash\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string_view("\x00\x01\x1b\x1f\x7f", 5), "\"\\u0000\\u0001\\u001b\\u001f\x7f\""},
      {"bad \xff\xc3 end", "\"bad \xEF\xBF\xBD\xEF\xBF\xBD end\""},
  };
  for (const auto& [text, json] : cases) {
    EXPECT_EQ(json_string(text), json) << json;
  }
}

TEST(StructuredReport, XmlTextEscapesMarkupShowsControlsAndReplacesWhatIsNotText) {
  const struct {
    std::string_view text;
    std::string_view xml;
  } cases[] = {
      {"a<b>&\"'", "a&lt;b&gt;&amp;&quot;&apos;"},
      {"tab\tline\n", "tab\tline\n"},
      {"cr\r", "cr&#13;"},
      {std::string_view("\x00\x01\x07\x0b\x0c\x1b[1m\x1f", 10),
       "\\x00\\x01\\x07\\x0b\\x0c\\x1b[1m\\x1f"},
      {"\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"bad \xff end é", "bad \xEF\xBF\xBD end é"},
  };
  for (const auto& [text, xml] : cases) {
    EXPECT_EQ(xml_text(text), xml) << xml;
  }
}

#ifndef _WIN32  // the strict parsers are Linux's
// Hostile texts read back by independent parsers: what each escape stands for, not only that
// the output parses. Controls XML 1.0 forbids come back as visible escapes, bytes that are not
// text and noncharacters as U+FFFD.
TEST(StructuredReport, StrictParsersReadBackTheTextTheReportsMeant) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    std::string json;  // what a JSON reader gets back
    std::string xml;   // what an XML reader gets back from an element's text
  } cases[] = {
      {"plain é ☃ 日本", "plain é ☃ 日本", "plain é ☃ 日本"},
      {"quote \" back\\slash <a> & ]]> '", "quote \" back\\slash <a> & ]]> '",
       "quote \" back\\slash <a> & ]]> '"},
      {"\n\r\t\b\f\x1b\x7f", "\n\r\t\b\f\x1b\x7f", "\n\r\t\\x08\\x0c\\x1b\x7f"},
      {"nul \0 end"s, "nul \0 end"s, "nul \\x00 end"},
      {"bad \xff\xc3 \xed\xa0\x80 \xf4\x90\x80\x80",
       "bad \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD "
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "bad \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD "
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"noncharacters \xEF\xBF\xBE\xEF\xBF\xBF", "noncharacters \xEF\xBF\xBE\xEF\xBF\xBF",
       "noncharacters \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"astral \xF0\x9F\x98\x80", "astral \xF0\x9F\x98\x80", "astral \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(support::printable(c.text));
    EXPECT_EQ(test_support::json_string_value(json_string(c.text)), c.json);
    EXPECT_EQ(test_support::xml_root_text("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r>" +
                                          xml_text(c.text) + "</r>\n"),
              c.xml);
  }
}
#endif

}  // namespace
}  // namespace runner
