#include "runner/junit_reporter.h"

#include <algorithm>

#include "runner/runner_error.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/text.h"

namespace runner {
namespace {

std::string seconds_number(std::chrono::duration<double> elapsed) {
  return support::fixed_decimals(elapsed.count(), 3);
}

// ISO 8601 in UTC, to the second.
std::string timestamp_text(std::chrono::system_clock::time_point when) {
  return support::utc_text(std::chrono::floor<std::chrono::seconds>(when));
}

std::string attribute(std::string_view name, std::string_view value) {
  return " " + std::string(name) + "=\"" + xml_attribute_text(value) + "\"";
}

// Long enough for any reason a check gives, short enough for an annotation's title.
constexpr std::size_t kSummaryLength = 200;

// The report's path as given, then what failed on which file, and why.
std::string cannot_write(const std::filesystem::path& path, const support::Error& error) {
  return "cannot write the JUnit report to " + support::printable(support::path_to_text(path)) +
         ": " + support::describe(error);
}

// A try as Surefire writes it: the first in <failure>, its text inside and what it printed in the
// testcase's <system-out>; each later one a <rerunFailure> (or, in a case that passed in the
// end, a <flakyFailure>), its text in a <stackTrace>, what it printed in a <system-out> and what
// it said in a <system-err> of its own, which is where Jenkins reads them. The testcase's
// <system-err> keeps every notice of the case all the same.
std::string failure_element(std::string_view element, const CaseEntry& entry,
                            const CaseTry& attempt) {
  const std::string_view heading =
      std::string_view(attempt.heading).substr(attempt.heading.starts_with('\n') ? 1 : 0);
  // Each element stands apart already: no blank line opens its text.
  const std::string text = xml_text(heading) + xml_text(bounded_failure_text(attempt.failure));
  std::string xml = "      <" + std::string(element) +
                    attribute("message", failure_summary(attempt.failure.message)) +
                    attribute("type", "failure") + ">";
  if (element == "failure")
    return xml + text + "</failure>\n";
  xml += "<stackTrace>" + text + "</stackTrace>";
  if (!attempt.output.empty())
    xml += "<system-out>" + xml_text(attempt.output) + "</system-out>";
  if (!attempt.notices.empty()) {
    std::string notices;
    for (const std::string& notice : attempt.notices)
      notices += notice_line(entry, notice);
    xml += "<system-err>" + xml_text(notices) + "</system-err>";
  }
  return xml + "</" + std::string(element) + ">\n";
}

std::string skipped_element(const CaseEntry& entry) {
  if (!entry.ignore_reason)
    return "      <skipped/>\n";
  // The reason as text too: some readers take only the attribute, others only the text.
  return "      <skipped" + attribute("message", *entry.ignore_reason) + ">" +
         xml_text(*entry.ignore_reason) + "</skipped>\n";
}

}  // namespace

std::string xml_text(std::string_view text) {
  const std::string valid = support::decode_utf8_lossy(text);
  std::string escaped;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const char c = valid[i];
    const auto byte = static_cast<unsigned char>(c);
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
    if (byte == 0xEF && valid.compare(i + 1, 1, "\xBF") == 0 && i + 2 < valid.size() &&
        (valid[i + 2] == '\xBE' || valid[i + 2] == '\xBF')) {
      escaped += support::kReplacementCharacter;
      i += 2;
      continue;
    }
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      case '\t':
      case '\n':
        escaped += c;
        break;
      case '\r':
        // A raw CR would be normalised away by the reader.
        escaped += "&#13;";
        break;
      default:
        if (byte < 0x20) {
          // Seen as what it is, the way the report shows any value that is not text.
          char visible[5];
          (void)std::snprintf(visible, sizeof visible, "\\x%02x", static_cast<unsigned>(byte));
          escaped += visible;
        } else {
          escaped += c;
        }
    }
  }
  return escaped;
}

std::string xml_attribute_text(std::string_view value) {
  std::string escaped;
  for (const char c : xml_text(value))
    if (c == '\t')
      escaped += "&#9;";
    else if (c == '\n')
      escaped += "&#10;";
    else
      escaped += c;
  return escaped;
}

std::string failure_summary(std::string_view message) {
  // The first line with text: a message may start with a line break, or end lines in CR LF.
  std::string_view line =
      message.substr(std::min(message.find_first_not_of("\r\n"), message.size()));
  line = line.substr(0, line.find_first_of("\r\n"));
  if (line.size() <= kSummaryLength)
    return std::string(line);
  return std::string(line.substr(0, support::utf8_cut(line, kSummaryLength))) + "...";
}

void JunitReporter::case_running_long(const CaseEntry& entry) {
  // The map creates an empty string at a case's first notice, so document can take an absent entry
  // to mean no notices.
  notices_[&entry] += long_running_line(entry);
}

void JunitReporter::case_notice(const CaseEntry& entry, std::string_view text) {
  notices_[&entry] += notice_line(entry, text);
}

void JunitReporter::run_started(const RunStart& start) {
  shuffle_seed_ = start.shuffle_seed;
  started_ = std::chrono::system_clock::now();
}

std::string JunitReporter::document(const RunEnd& end) const {
  std::size_t failures = 0;
  std::size_t skipped = 0;
  for (const CaseResult& result : results_) {
    failures += result.verdict == Verdict::failed ? 1 : 0;
    skipped += result.verdict == Verdict::ignored ? 1 : 0;
  }
  const std::string time = seconds_number(end.elapsed);
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites" +
                    attribute("tests", std::to_string(results_.size())) +
                    attribute("failures", std::to_string(failures)) + attribute("errors", "0") +
                    attribute("time", time) + ">\n";
  xml += "  <testsuite" + attribute("name", suite_name_) +
         attribute("tests", std::to_string(results_.size())) +
         attribute("failures", std::to_string(failures)) + attribute("errors", "0") +
         attribute("skipped", std::to_string(skipped)) + attribute("time", time) +
         attribute("timestamp", timestamp_text(started_)) +
         attribute("hostname", support::host_name()) + ">\n";
  if (shuffle_seed_) {
    xml += "    <properties>\n      <property name=\"shuffle_seed\"" +
           attribute("value", std::to_string(*shuffle_seed_)) + "/>\n    </properties>\n";
  }
  for (const CaseResult& result : results_) {
    const CaseEntry& entry = *result.entry;
    xml += "    <testcase" + attribute("classname", suite_name_) + attribute("name", entry.name) +
           attribute("file", shown_source_path(entry.source_file)) +
           attribute("line", std::to_string(entry.start_line)) +
           attribute("time", seconds_number(result.elapsed));
    const auto notices = notices_.find(&entry);
    const CaseTry* const last = result.last_try();
    if (result.verdict == Verdict::passed && last != nullptr && last->output.empty() &&
        notices == notices_.end() && !result.flaky()) {
      xml += "/>\n";
      continue;
    }
    xml += ">\n";
    // The testcase's own output: the failing first try's, or the passing last one's.
    std::string_view output = last != nullptr ? std::string_view(last->output) : "";
    if (result.verdict == Verdict::failed) {
      output = result.tries.front().output;
      xml += failure_element("failure", entry, result.tries.front());
      for (std::size_t i = 1; i < result.tries.size(); ++i)
        xml += failure_element("rerunFailure", entry, result.tries[i]);
    } else {
      for (std::size_t i = 0; i + 1 < result.tries.size(); ++i)
        xml += failure_element("flakyFailure", entry, result.tries[i]);
    }
    if (result.verdict == Verdict::ignored)
      xml += skipped_element(entry);
    const bool attaches = std::ranges::any_of(
        result.tries, [](const CaseTry& attempt) { return !attempt.artifact_files.empty(); });
    if (!output.empty() || attaches) {
      xml += "      <system-out>" + xml_text(output);
      // On lines of their own: each reader takes a file named so as the case's own.
      if (!output.empty() && !output.ends_with('\n') && attaches)
        xml += '\n';
      // Every try's files here, not in a rerun's own output: Jenkins' attachments plugin and
      // GitLab read only the testcase's; each try's script comes first, as GitLab links only the
      // first file.
      for (const CaseTry& attempt : result.tries)
        for (const std::string& path : attempt.artifact_files)
          xml += xml_text("[[ATTACHMENT|" + path + "]]\n");
      xml += "</system-out>\n";
    }
    if (notices != notices_.end())
      xml += "      <system-err>" + xml_text(notices->second) + "</system-err>\n";
    xml += "    </testcase>\n";
  }
  xml += "  </testsuite>\n</testsuites>\n";
  return xml;
}

void JunitReporter::run_finished(const RunEnd& end) {
  const std::string xml = document(end);
  if (destination_.output != nullptr) {
    destination_.output->write(xml);
    destination_.output->flush();
  }
  if (destination_.file) {
    if (const support::Result<void> written = support::replace_file(*destination_.file, xml);
        !written)
      throw RunnerError(cannot_write(*destination_.file, written.error()));
  }
}

void check_junit_file(const std::filesystem::path& path) {
  if (const support::Result<void> checked = support::check_replaceable(path); !checked)
    throw RunnerError(cannot_write(path, checked.error()));
}

}  // namespace runner
