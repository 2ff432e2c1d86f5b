#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "runner/json_reporter.h"
#include "runner/junit_reporter.h"

namespace runner {
namespace {

TEST(StructuredReport, JsonStringsEscapeWhatRfc8259AsksAndRepairUtf8) {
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

}  // namespace
}  // namespace runner
