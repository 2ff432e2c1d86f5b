// A child for the process tests. Its arguments are a list of actions done in order, e.g.
//   stub_tool out hello err-hex 00ff exit 3
// Actions on every platform:
//   exit N                 exit with status N at once (any 32-bit value on Windows)
//   out TEXT, err TEXT     write TEXT to stdout / stderr
//   out-hex HEX, err-hex HEX   write the bytes HEX spells (so NUL can be sent)
//   both N                 write N patterned bytes to stdout and N to stderr, alternating
//                          chunks larger than a pipe holds
//   echo                   copy stdin to stdout until end of input
//   args                   print every remaining argument escaped, one per line, and stop
//   env NAME               print each environment entry called NAME (in any case on Windows)
//                          escaped, one per line
//   grandchild MS TEXT     leave behind a process that holds stdout and stderr for MS
//                          milliseconds and then writes TEXT to stdout
//   detached MS PATH       leave behind a process that holds none of the standard streams and
//                          appends a byte to PATH every 20 milliseconds for MS milliseconds
//   append-for MS PATH     append a byte to PATH every 20 milliseconds for MS milliseconds
//   sleep MS               sleep MS milliseconds
//   flood out|err          write patterned bytes to stdout / stderr without end
//   touch PATH             create the file PATH
//   cwd                    print the working folder escaped, on a line
//   cat PATH               write the bytes of the file PATH, or "(none)" when it cannot be read
//   link-folder TARGET PATH    make PATH a symbolic link to the folder TARGET
//   wait-for PATH          wait until PATH exists
// Windows only:
//   error-mode             print the error mode it inherited (GetErrorMode) in decimal
//   crash                  die of an access violation
//   breakaway              try to start a process outside its job: print "refused N" (the
//                          error), "in job" or "outside the job"
// POSIX only:
//   pgid                   print its process group id
//   escape MS              leave behind a process in a new session (outside our process
//                          group) that holds stdout and stderr for MS milliseconds
//   fds                    print the open descriptors, e.g. "0 1 2"
//   signals                print the SigIgn and SigBlk lines of /proc/self/status
//   kill N                 kill itself with signal N (default disposition, unblocked)
//   storm                  from now on send SIGUSR1 to every thread of the parent after each
//                          chunk written and every millisecond of a sleep
//   run-closed-stdio       close 0-2, run itself through support::run, exit 0 when the runs
//                          still came back exact, else 1
//   ignore-term            ignore SIGTERM from now on
//   announce DIR           create DIR/<its process id>
//   leave-group parent     move into its parent's process group
//   leave-group join PGID  move into the process group PGID of its session
//   leave-group new MS DIR leave behind a process, announced in DIR, that holds none of the
//                          standard streams and appends a byte to DIR/trace every 20
//                          milliseconds for MS milliseconds in a process group of its own, and
//                          move into that group
// Escaped text keeps bytes 0x21-0x7E except '\' and writes every other byte as \xHH.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/arguments.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/text.h"
#include "test_support/programs/stub_tool_platform.h"
#include "test_support/stub_tool_encoding.h"

namespace stub_tool {
namespace {

using test_support::stub::escaped;
using test_support::stub::pattern;

std::string from_hex(std::string_view hex) {
  std::optional<std::string> bytes = test_support::stub::from_hex(hex);
  if (!bytes)
    usage("not pairs of hex digits: " + std::string(hex));
  return *bytes;
}

void both(std::size_t size) {
  constexpr std::size_t chunk = 256 * 1024;
  constexpr std::size_t out_period = 23;
  constexpr std::size_t err_period = 19;
  const std::string out = pattern('a', out_period, chunk + out_period);
  const std::string err = pattern('A', err_period, chunk + err_period);
  for (std::size_t done = 0; done < size;) {
    const std::size_t count = std::min(chunk, size - done);
    write_all(Stream::out, std::string_view(out).substr(done % out_period, count));
    write_all(Stream::err, std::string_view(err).substr(done % err_period, count));
    done += count;
  }
}

// Appends with a fresh open each time, so a removed directory shows as recreated files.
void append_for(long ms, const std::filesystem::path& path) {
  for (long waited = 0; waited < ms; waited += 20) {
    std::ofstream(path, std::ios::app).put('x');
    sleep_ms(20);
  }
}

void echo() {
  std::vector<char> buffer(65536);
  while (const std::size_t count = read_input(buffer.data(), buffer.size()))
    write_all(Stream::out, std::string_view(buffer.data(), count));
}

void print_env(std::string_view name) {
  std::string lines;
  for (const std::string& entry : support::environment_entries()) {
    // "=C:=C:\dir" entries keep their leading '=' in the name.
    const std::string_view entry_name = std::string_view(entry).substr(0, entry.find('=', 1));
    // Windows compares variable names as it does file names, ignoring case.
    if (support::file_name_is(support::path_from_text(entry_name), name))
      lines += escaped(entry) + "\n";
  }
  write_all(Stream::out, lines);
}

}  // namespace
}  // namespace stub_tool

int main(int argc, char** argv) {
  using namespace stub_tool;
  std::vector<std::string> args = support::program_arguments(argc, argv);
  args.erase(args.begin());
  auto operand = [&](std::size_t& i) -> const std::string& {
    if (++i >= args.size())
      usage("missing operand after " + args[i - 1]);
    return args[i];
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& action = args[i];
    int exit_status = 0;
    bool done = false;
    if (action == "exit") {
      exit_with(static_cast<std::uint32_t>(std::stoul(operand(i))));
    } else if (action == "out") {
      write_all(Stream::out, operand(i));
    } else if (action == "err") {
      write_all(Stream::err, operand(i));
    } else if (action == "out-hex") {
      write_all(Stream::out, from_hex(operand(i)));
    } else if (action == "err-hex") {
      write_all(Stream::err, from_hex(operand(i)));
    } else if (action == "both") {
      both(std::stoul(operand(i)));
    } else if (action == "echo") {
      echo();
    } else if (action == "args") {
      std::string lines;
      for (++i; i < args.size(); ++i)
        lines += escaped(args[i]) + "\n";
      write_all(Stream::out, lines);
    } else if (action == "env") {
      print_env(operand(i));
    } else if (action == "grandchild") {
      const long ms = std::stol(operand(i));
      leave_grandchild(ms, operand(i));
    } else if (action == "detached") {
      const long ms = std::stol(operand(i));
      leave_detached(ms, operand(i));
    } else if (action == "append-for") {
      const long ms = std::stol(operand(i));
      append_for(ms, support::path_from_text(operand(i)));
    } else if (action == "flood") {
      const std::string& stream = operand(i);
      if (stream != "out" && stream != "err")
        usage("flood needs out or err, got " + stream);
      const std::string chunk = pattern('a', 23, 64 * 1024 + 23);
      for (std::size_t written = 0;; written += 64 * 1024)
        write_all(stream == "out" ? Stream::out : Stream::err,
                  std::string_view(chunk).substr(written % 23, 64 * 1024));
    } else if (action == "sleep") {
      sleep_ms(std::stol(operand(i)));
    } else if (action == "touch") {
      std::ofstream(support::path_from_text(operand(i))).put('x');
    } else if (action == "cwd") {
      std::error_code unknown;
      write_all(Stream::out,
                escaped(support::path_to_text(std::filesystem::current_path(unknown))) + "\n");
    } else if (action == "cat") {
      std::ifstream file(support::path_from_text(operand(i)), std::ios::binary);
      write_all(Stream::out, file ? std::string(std::istreambuf_iterator<char>(file), {})
                                  : std::string("(none)"));
    } else if (action == "link-folder") {
      const std::string& target = operand(i);
      std::error_code failed;
      std::filesystem::create_directory_symlink(support::path_from_text(target),
                                                support::path_from_text(operand(i)), failed);
      if (failed)
        usage("cannot make the link: " + failed.message());
    } else if (action == "wait-for") {
      const std::filesystem::path path = support::path_from_text(operand(i));
      std::error_code ignored;
      while (!std::filesystem::exists(path, ignored))
        sleep_ms(5);
    } else if (platform_action(action, args, i, exit_status, done)) {
      if (done)
        return exit_status;
    } else {
      usage("unknown action " + action);
    }
  }
  return 0;
}
