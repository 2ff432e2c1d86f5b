/*
 * Checks report text held in memory, without building a tree from it. The JSON side is a recursive
 * descent over a single cursor: value picks a branch by the next character, and objects and arrays
 * come back to it through sequence. The XML side goes from one markup character to the next,
 * keeping a stack of open elements and counting three element names on the way.
 */
#pragma once

// Readers strict enough to tell a report that CI tools can parse from one they cannot.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Whether text is one JSON value and nothing else. Strict enough to catch a plain line; it does
// not check what escapes stand for.
class JsonChecker {
 public:
  static bool is_json(std::string_view text) {
    JsonChecker checker{text};
    // Trailing white space is skipped before the cursor is compared with the end, so "1 " passes
    // and "1 x" does not.
    return checker.value() && (checker.skip_space(), checker.at_ == text.size());
  }

 private:
  explicit JsonChecker(std::string_view text) : text_(text) {}

  void skip_space() {
    while (at_ < text_.size() &&
           std::string_view(" \t\r\n").find(text_[at_]) != std::string_view::npos)
      ++at_;
  }
  // Skips white space first and moves past c just when it matches, so a caller can try another
  // character after a failure.
  bool take(char c) {
    skip_space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w)
      return false;
    at_ += w.size();
    return true;
  }
  bool string() {
    if (!take('"'))
      return false;
    while (at_ < text_.size() && text_[at_] != '"') {
      // The cast keeps bytes of 0x80 and above, as in UTF-8 text, from counting as negative and
      // being refused as control characters.
      if (static_cast<unsigned char>(text_[at_]) < 0x20)
        return false;
      // Steps over the escaped character too, so \" does not end the string. A backslash at the
      // very end puts the cursor past the text, and the closing take then fails.
      at_ += text_[at_] == '\\' ? 2 : 1;
    }
    return take('"');
  }
  // Accepts any non-empty run of these characters, so 1-2 passes as well. It is also the default
  // branch of value, where an unknown character gives an empty run and fails.
  bool number() {
    const std::size_t start = at_;
    while (at_ < text_.size() &&
           std::string_view("+-.0123456789eE").find(text_[at_]) != std::string_view::npos)
      ++at_;
    return at_ > start;
  }
  template <typename Item>
  bool sequence(char close, Item item) {
    // Tried once, before the first item, so [] passes while [1,] fails: after a comma an item has
    // to follow.
    if (take(close))
      return true;
    do {
      if (!item())
        return false;
    } while (take(','));
    return take(close);
  }
  bool value() {
    skip_space();
    if (at_ >= text_.size())
      return false;
    switch (text_[at_]) {
      case '{':
        ++at_;
        return sequence('}', [this] { return string() && take(':') && value(); });
      case '[':
        ++at_;
        return sequence(']', [this] { return value(); });
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  // A view, so the caller's text must outlive the checker.
  std::string_view text_;
  std::size_t at_ = 0;
};

struct XmlCounts {
  std::size_t testcases = 0;
  std::size_t failures = 0;
  std::size_t skipped = 0;
};

// Parses enough XML to reject a document that is not well formed (unbalanced or crossed
// elements, a raw '<' or '&' in text), and counts the elements a CI reader counts.
inline std::optional<XmlCounts> parse_xml(std::string_view xml) {
  XmlCounts counts;
  // Names of the elements not yet closed, innermost last.
  std::vector<std::string> open;
  std::size_t at = 0;
  if (!xml.starts_with("<?xml ")) {
    return std::nullopt;
  }
  at = xml.find("?>") + 2;
  while ((at = xml.find_first_of("<&", at)) != std::string_view::npos) {
    if (xml[at] == '&') {
      const std::size_t end = xml.find(';', at);
      const std::string_view entity = xml.substr(at, end - at + 1);
      if (end == std::string_view::npos ||
          (entity != "&amp;" && entity != "&lt;" && entity != "&gt;" && entity != "&quot;" &&
           entity != "&apos;" && entity != "&#13;")) {
        return std::nullopt;
      }
      at = end;
      continue;
    }
    const std::size_t end = xml.find('>', at);
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view tag = xml.substr(at + 1, end - at - 1);
    // A raw '<' in text shows up here: in 1 < 2</a> the tag taken is " 2</a", which holds a second
    // '<'.
    if (tag.find('<') != std::string_view::npos) {
      return std::nullopt;
    }
    // The name ends at the first space or slash, so skipped/ gives skipped. For a closing tag it
    // is empty and unused.
    const std::string name(tag.substr(0, tag.find_first_of(" />")));
    if (tag.starts_with('/')) {
      // In <a><b></a> the innermost open element is b when /a arrives, so the document is refused.
      if (open.empty() || open.back() != tag.substr(1)) {
        return std::nullopt;
      }
      open.pop_back();
    } else {
      counts.testcases += name == "testcase" ? 1 : 0;
      counts.failures += name == "failure" ? 1 : 0;
      counts.skipped += name == "skipped" ? 1 : 0;
      // A self-closing element has been counted already but has no closing tag to wait for, so it
      // is not pushed.
      if (!tag.ends_with('/')) {
        open.push_back(name);
      }
    }
    at = end;
  }
  if (!open.empty()) {
    return std::nullopt;
  }
  return counts;
}

}  // namespace test_support
