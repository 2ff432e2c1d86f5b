#pragma once

// What the stub tool does differently on each platform; stub_tool_posix.cpp and
// stub_tool_win32.cpp define these. The fake kivo of the end-to-end tests uses them too.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace stub_tool {

enum class Stream { out, err };

[[noreturn]] void usage(std::string_view message);  // exits with 100
[[noreturn]] void exit_with(std::uint32_t status);
void write_all(Stream stream, std::string_view bytes);  // exits with 101 on failure
// Up to size bytes of standard input; 0 at its end. Exits with 102 on failure.
std::size_t read_input(char* buffer, std::size_t size);
void sleep_ms(long ms);
// Leaves behind a process that holds standard output and error for ms milliseconds and then
// writes text to standard output. On POSIX it first creates announce_in/<its process id> when
// announce_in is given.
void leave_grandchild(long ms, const std::string& text, const std::string& announce_in = {});
// Leaves behind a process that holds none of our standard streams and appends a byte to path
// every 20 milliseconds for ms milliseconds; announced as leave_grandchild's is.
void leave_detached(long ms, const std::string& path, const std::string& announce_in = {});
// POSIX only: leave_detached's process in a process group of its own, which this process then
// joins, so that its original group is left empty.
void leave_into_new_group(long ms, const std::string& path, const std::string& announce_in);
// POSIX only: leaves behind a process that closes its standard streams and sleeps an hour,
// announced as leave_grandchild's is, in one of the shapes a daemon takes: "new-group" (a child
// in a process group of its own), "setsid" (a child in a session of its own), "double-fork" (the
// grandchild of a child in a new session that has exited), "outlived-parent" (the grandchild
// of a child in a group of its own that exits 100 ms later) or "cleared-environment" (a child
// in a session of its own that runs sleep with an empty environment).
void leave_daemon(std::string_view shape, const std::string& announce_in);
// Actions only one platform has; returns false when action is none of them. Operands are
// taken from arguments after index i, which moves past them.
bool platform_action(const std::string& action, const std::vector<std::string>& arguments,
                     std::size_t& i, int& exit_status, bool& done);

}  // namespace stub_tool
