/*
 * Answers simple questions about JSON and XML text: whether it parses, how many test elements it
 * holds, and what its root or sole string contains. Each XML function parses its text afresh
 * through read_xml, and the owning pointer frees the tree on return. Strings from libxml2 are
 * therefore copied out and released with xmlFree. Text that does not parse gives false or nullopt.
 */
#include "test_support/report_parsers.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace test_support {
namespace {

struct FreeDocument {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};

using Document = std::unique_ptr<xmlDoc, FreeDocument>;

// No recovery, no network, no entity expansion; errors are the answer, not printed.
Document read_xml(std::string_view xml) {
  return Document(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

bool named(const xmlNode* node, const char* name) {
  return xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// Visits a node, its later siblings and their children, so elements count at any depth: a testcase
// holding a failure adds one to each count.
void count(const xmlNode* node, XmlCounts& counts) {
  for (; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE)
      continue;
    counts.testcases += named(node, "testcase") ? 1 : 0;
    counts.failures += named(node, "failure") ? 1 : 0;
    counts.skipped += named(node, "skipped") ? 1 : 0;
    count(node->children, counts);
  }
}

}  // namespace

bool is_json(std::string_view text) {
  return nlohmann::json::accept(text);
}

std::optional<std::string> json_string_value(std::string_view json) {
  // With exceptions off, malformed text gives a discarded value, which is not a string and so ends
  // as nullopt too.
  const nlohmann::json value = nlohmann::json::parse(json, nullptr, false);
  if (!value.is_string())
    return std::nullopt;
  return value.get<std::string>();
}

std::optional<XmlCounts> parse_xml(std::string_view xml) {
  const Document document = read_xml(xml);
  if (!document)
    return std::nullopt;
  XmlCounts counts;
  count(xmlDocGetRootElement(document.get()), counts);
  return counts;
}

std::optional<std::string> xml_root_text(std::string_view xml) {
  const Document document = read_xml(xml);
  if (!document)
    return std::nullopt;
  xmlChar* const content = xmlNodeGetContent(xmlDocGetRootElement(document.get()));
  std::string text(reinterpret_cast<const char*>(content));
  xmlFree(content);
  return text;
}

std::optional<std::string> xml_root_attribute(std::string_view xml, const char* name) {
  const Document document = read_xml(xml);
  if (!document)
    return std::nullopt;
  xmlChar* const value =
      xmlGetProp(xmlDocGetRootElement(document.get()), reinterpret_cast<const xmlChar*>(name));
  // Null means the attribute is absent; one that is present but empty gives an empty string.
  if (value == nullptr)
    return std::nullopt;
  std::string text(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return text;
}

}  // namespace test_support
