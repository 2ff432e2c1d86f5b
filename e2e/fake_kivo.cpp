// A stand-in for kivo whose behaviour the end-to-end tests set through the environment:
//   FAKE_KIVO_AS            the path of a kivo: answer every call as it does, by running it
//                           with the same arguments, input and environment and writing its
//                           output and status in place of the three settings below; the
//                           others still apply. So every case, a new one too, is answered as
//                           kivo answers it, while the fake adds what a test or benchmark wants.
//   FAKE_KIVO_EXIT          exit status (default 0)
//   FAKE_KIVO_STDOUT        text for standard output; \n and \xNN escapes allowed
//   FAKE_KIVO_STDERR        text for standard error; same escapes
//   FAKE_KIVO_SKIP_STDIN=1  exit without reading standard input
//   FAKE_KIVO_RECORD        directory where it records what it received
//   FAKE_KIVO_SLEEP_MS      sleep this long after writing its output, before exiting
//   FAKE_KIVO_CRASH=1       crash after writing its output (Windows: an access violation;
//                           POSIX: SIGSEGV)
//   FAKE_KIVO_FLOOD         "stdout" or "stderr": after its output, write to that stream
//                           without end
//   FAKE_KIVO_FAIL_FIRST    a state file: while it does not exist, the call creates it and
//                           exits 1 with "fake_kivo: first call fails" on standard error
//   FAKE_KIVO_STARTED       directory where the tool (and on POSIX each process it leaves)
//                           creates a file named after its process id as it starts
//   FAKE_KIVO_BULK          a number of bytes: after its output, write that many more to
//                           standard output and as many to standard error, in turns, as a tool
//                           that floods both does (for measuring what capturing costs)
// Windows only:
//   FAKE_KIVO_ERROR_MODE=1  write "error-mode-flags=N" to standard error, N being which of
//                           SEM_FAILCRITICALERRORS (1) and SEM_NOGPFAULTERRORBOX (2) it inherited
// POSIX only:
//   FAKE_KIVO_GRANDCHILD_MS leave a process that holds standard output and error this long
//   FAKE_KIVO_DETACHED_MS   leave a process holding none of its standard streams that appends
//                           to $HOME/trace every 20 milliseconds for this long
//   FAKE_KIVO_LEAVE_GROUP_MS the same, in a process group of its own that the tool then moves
//                           into; the tool also ignores SIGTERM from then on
//   FAKE_KIVO_DAEMON        leave a process that closes its standard streams and sleeps an hour,
//                           in the shape named (see stub_tool::leave_daemon)
//   FAKE_KIVO_SPARSE        a number of bytes: leave $HOME/sparse that long, all of it a hole
//                           but its last byte
//   FAKE_KIVO_DEPTH         a number: leave that many folders nested in $HOME/d (d/d/...)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <csignal>

#include "support/arguments.h"
#include "support/environment.h"
#include "support/error.h"
#include "support/files.h"
#include "support/process.h"
#include "support/text.h"
#include "test_support/programs/stub_tool_platform.h"
#include "test_support/stub_tool_encoding.h"

namespace {

namespace fs = std::filesystem;

std::string environment_or(std::string_view name, std::string_view fallback) {
  return support::environment_text(name).value_or(std::string(fallback));
}

std::string unescape(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      bytes += '\n';
      ++i;
    } else if (const auto byte = text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x'
                                     ? test_support::stub::from_hex(text.substr(i + 2, 2))
                                     : std::nullopt) {
      bytes += *byte;
      i += 3;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

std::string read_standard_input() {
  std::string bytes;
  char buffer[4096];
  std::size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
    bytes.append(buffer, count);
  return bytes;
}

// A record that cannot be written ends the run, so a test never judges a partial record.
void write_record(const fs::path& path, std::string_view bytes) {
  if (const auto written = support::write_file(path, bytes); !written) {
    stub_tool::write_all(stub_tool::Stream::err,
                         "fake_kivo: " + support::describe(written.error()) + "\n");
    std::_Exit(125);
  }
}

// A file that is missing reads as empty: the tests then see what was not there.
std::string read_file_or_empty(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// NUL-separated, so any argument or value comes back unambiguous.
std::string joined(const std::vector<std::string>& values) {
  std::string text;
  for (const auto& value : values)
    text += value + '\0';
  return text;
}

// A path as the system holds it, in path_to_text's form, even when it is not valid text.
std::string environment_path_text(std::string_view name) {
  return support::environment_value(name).value_or("");
}

void record(const fs::path& directory, const std::vector<std::string>& arguments,
            const std::string& body) {
  write_record(directory / "arguments", joined(arguments));
  write_record(directory / "stdin", body);
  const std::string home = environment_path_text("HOME");
  write_record(directory / "environment",
               joined({"HOME=" + home, "USERPROFILE=" + environment_path_text("USERPROFILE"),
                       "SPT_HOME=" + environment_path_text("SPT_HOME")}));
  const fs::path claude = support::path_from_text(home) / ".claude";
  write_record(directory / "settings.json", read_file_or_empty(claude / "settings.json"));
  write_record(directory / "LIVE_AGENT_IDS.json",
               read_file_or_empty(claude / "LIVE_AGENT_IDS.json"));
  std::vector<std::string> spt_entries;
  std::error_code ignored;
  for (const auto& entry :
       fs::directory_iterator(support::path_from_text(environment_path_text("SPT_HOME")), ignored))
    spt_entries.push_back(support::path_to_text(entry.path().filename()));
  write_record(directory / "spt_entries", joined(spt_entries));
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "--message-file") {
      write_record(directory / "message_file",
                   read_file_or_empty(support::path_from_text(arguments[i + 1])));
    }
  }
}

// Chunks larger than a default pipe holds, to each stream in turn.
void write_bulk(unsigned long long size) {
  const std::string chunk(256 * 1024, 'b');
  for (unsigned long long done = 0; done < size;) {
    const std::string_view part(chunk.data(), static_cast<std::size_t>(std::min<unsigned long long>(
                                                  chunk.size(), size - done)));
    stub_tool::write_all(stub_tool::Stream::out, part);
    stub_tool::write_all(stub_tool::Stream::err, part);
    done += part.size();
  }
}

std::string started_directory() {
  return environment_or("FAKE_KIVO_STARTED", "");
}

void announce_start() {
#ifdef _WIN32
  const unsigned long pid = GetCurrentProcessId();
#else
  const pid_t pid = ::getpid();
#endif
  if (const std::string directory = started_directory(); !directory.empty())
    std::ofstream(support::path_from_text(directory) / std::to_string(pid)).put('x');
}

// What the fake says and how it ends.
struct Answer {
  std::string out;
  std::string err;
  int status = 0;
};

// kivo's own answer to the same call. One that cannot be had ends the run, so no test takes
// the fake's settings for kivo's.
Answer kivo_answer(const std::string& kivo, const std::vector<std::string>& arguments,
                   const std::string& body) {
  support::ToolCommand command;
  command.program = support::path_from_text(kivo);
  for (const std::string& argument : arguments)
    command.arg(argument);
  if (!body.empty())
    command.set_body(body);
  // kivo answers at once; a hang ends here rather than in the suite's limit.
  command.limits.time_limit = std::chrono::seconds(60);
  support::Result<support::ToolOutput> ran = support::run(command);
  if (!ran || ran.value().timed_out) {
    stub_tool::write_all(
        stub_tool::Stream::err,
        "fake_kivo: cannot run " + support::printable(kivo) + ": " +
            (ran ? std::string("it did not finish within 60 s") : support::describe(ran.error())) +
            "\n");
    std::_Exit(125);
  }
  return {ran.value().stdout_bytes.str(), ran.value().stderr_bytes.str(),
          static_cast<int>(ran.value().status)};
}

Answer configured_answer() {
  return {unescape(environment_or("FAKE_KIVO_STDOUT", "")),
          unescape(environment_or("FAKE_KIVO_STDERR", "")),
          std::atoi(environment_or("FAKE_KIVO_EXIT", "0").c_str())};
}

#ifndef _WIN32

// Processes of the tool's own that outlive it.
void leave_processes() {
  const std::string trace =
      support::path_to_text(support::path_from_text(environment_or("HOME", ".")) / "trace");
  if (const long ms = std::atol(environment_or("FAKE_KIVO_GRANDCHILD_MS", "0").c_str()); ms > 0)
    stub_tool::leave_grandchild(ms, "", started_directory());
  if (const long ms = std::atol(environment_or("FAKE_KIVO_DETACHED_MS", "0").c_str()); ms > 0)
    stub_tool::leave_detached(ms, trace, started_directory());
  if (const long ms = std::atol(environment_or("FAKE_KIVO_LEAVE_GROUP_MS", "0").c_str()); ms > 0) {
    stub_tool::leave_into_new_group(ms, trace, started_directory());
    (void)::signal(SIGTERM, SIG_IGN);
  }
  if (const std::string shape = environment_or("FAKE_KIVO_DAEMON", ""); !shape.empty())
    stub_tool::leave_daemon(shape, started_directory());
}

// What the tool leaves in its home for the artifacts to copy: a sparse file, a deep tree.
void leave_files() {
  const std::string home = environment_or("HOME", ".");
  if (const unsigned long long size =
          std::strtoull(environment_or("FAKE_KIVO_SPARSE", "0").c_str(), nullptr, 10);
      size > 0) {
    const int file = ::open((home + "/sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file >= 0) {
      (void)::pwrite(file, "x", 1, static_cast<off_t>(size - 1));
      ::close(file);
    }
  }
  int folder = ::open(home.c_str(), O_RDONLY | O_DIRECTORY);
  for (long depth = std::atol(environment_or("FAKE_KIVO_DEPTH", "0").c_str());
       depth > 0 && folder >= 0; --depth) {
    (void)::mkdirat(folder, "d", 0755);
    const int below = ::openat(folder, "d", O_RDONLY | O_DIRECTORY);
    ::close(folder);
    folder = below;
  }
  if (folder >= 0)
    ::close(folder);
}
#endif

int answer_call(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  announce_start();
  std::vector<std::string> arguments = support::program_arguments(argc, argv);
  arguments.erase(arguments.begin());
  const std::string body =
      environment_or("FAKE_KIVO_SKIP_STDIN", "") == "1" ? std::string() : read_standard_input();
  if (const std::string state = environment_path_text("FAKE_KIVO_FAIL_FIRST");
      !state.empty() && !fs::exists(support::path_from_text(state))) {
    write_record(support::path_from_text(state), "called\n");
    stub_tool::write_all(stub_tool::Stream::err, "fake_kivo: first call fails\n");
    return 1;
  }
  const std::string record_directory = environment_or("FAKE_KIVO_RECORD", "");
  if (!record_directory.empty())
    record(support::path_from_text(record_directory), arguments, body);

  const std::string kivo = environment_path_text("FAKE_KIVO_AS");
  Answer answer = kivo.empty() ? configured_answer() : kivo_answer(kivo, arguments, body);
#ifdef _WIN32
  if (environment_or("FAKE_KIVO_ERROR_MODE", "") == "1") {
    answer.err += "error-mode-flags=" +
                  std::to_string(GetErrorMode() & (SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX));
  }
#endif
  stub_tool::write_all(stub_tool::Stream::out, answer.out);
  stub_tool::write_all(stub_tool::Stream::err, answer.err);
  write_bulk(std::strtoull(environment_or("FAKE_KIVO_BULK", "0").c_str(), nullptr, 10));
#ifndef _WIN32
  leave_processes();
  leave_files();
#endif
  if (const std::string flood = environment_or("FAKE_KIVO_FLOOD", ""); !flood.empty()) {
    std::FILE* stream = flood == "stderr" ? stderr : stdout;
    const std::string chunk(64 * 1024, 'f');
    // Paced, so that a run that never stops it still grows by no more than 64 MiB a second.
    while (std::fwrite(chunk.data(), 1, chunk.size(), stream) == chunk.size())
      stub_tool::sleep_ms(1);
    return 1;
  }
  stub_tool::sleep_ms(std::atol(environment_or("FAKE_KIVO_SLEEP_MS", "0").c_str()));
  if (environment_or("FAKE_KIVO_CRASH", "") == "1") {
#ifdef _WIN32
    RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
#else
    (void)std::signal(SIGSEGV, SIG_DFL);
    (void)std::raise(SIGSEGV);
#endif
  }
  return answer.status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return answer_call(argc, argv);
  } catch (const std::exception& error) {
    stub_tool::write_all(stub_tool::Stream::err, std::string("fake_kivo: ") + error.what() + "\n");
    return 125;
  }
}
