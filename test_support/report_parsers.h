#pragma once

// Independent, strict parsers for the reports: what CI tools read must parse as the standards
// say. Linux only (nlohmann-json, libxml2); the writers hold no platform code, and the Windows
// build has neither library.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

// Whether text is one JSON value (RFC 8259: escapes, surrogate pairs, UTF-8) and nothing else.
bool is_json(std::string_view text);
// The text a JSON string stands for, its escapes undone; nullopt when json is not one string.
std::optional<std::string> json_string_value(std::string_view json);

struct XmlCounts {
  std::size_t testcases = 0;
  std::size_t failures = 0;
  std::size_t skipped = 0;
};

// The elements a CI reader counts, when xml is a well-formed XML 1.0 document (attribute
// syntax, UTF-8, no forbidden characters); nullopt otherwise.
std::optional<XmlCounts> parse_xml(std::string_view xml);
// The text content of a well-formed document's root element, references undone.
std::optional<std::string> xml_root_text(std::string_view xml);
// The value of the root element's attribute name, as a reader normalises it.
std::optional<std::string> xml_root_attribute(std::string_view xml, const char* name);

}  // namespace test_support
