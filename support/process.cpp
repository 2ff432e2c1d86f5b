// The supervision of a run, the same on every platform: the helper threads, the time limit and
// the stops, the held-output notice, abandoning output, the output limit and the sweep for what
// is left behind. The platform files (process_os.h) supply primitives only.
#include "support/process.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "support/live_registry.h"
#include "support/process_os.h"
#include "support/process_testing.h"
#include "support/text.h"

namespace support {

ToolCommand& ToolCommand::arg(std::string value) {
  arguments.push_back(std::move(value));
  return *this;
}

ToolCommand& ToolCommand::args(std::initializer_list<std::string_view> values) {
  for (const std::string_view value : values)
    arguments.emplace_back(value);
  return *this;
}

ToolCommand& ToolCommand::env(std::string name, std::string value) {
  environment.emplace_back(std::move(name), std::move(value));
  return *this;
}

ToolCommand& ToolCommand::unset_env(std::string name) {
  removed_environment.push_back(std::move(name));
  return *this;
}

ToolCommand& ToolCommand::set_body(std::string bytes) {
  body = std::move(bytes);
  return *this;
}

namespace {

using Clock = std::chrono::steady_clock;
using detail::Child;
using detail::OwnedChild;
using detail::Stop;

std::atomic<int> threads_before_failure{-1};
std::atomic<std::size_t> output_capacity_limit{SIZE_MAX};
std::atomic<std::chrono::milliseconds::rep> read_delay{0};
std::atomic<std::chrono::milliseconds::rep> registration_delay{0};

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

bool valid_variable_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && !has_nul(name);
}

// The test hook of testing::fail_thread_creation_after.
void before_helper_starts() {
  int left = threads_before_failure.load();
  while (left >= 0) {
    if (threads_before_failure.compare_exchange_weak(left, left - 1)) {
      if (left == 0)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread creation refused by test hook");
      return;
    }
  }
}

// Work for a helper thread: a function and what it works on.
struct Task {
  void (*function)(void*);
  void* context;
};

// The threads that read and write for runs. Starting a thread costs more than all the rest of a
// short run (the system makes and clears a stack for it and schedules a new task), so a run hands
// its work to threads that earlier runs started and that wait between runs; a new one starts
// only when every one is busy. Never destroyed: its threads may be waiting for work while the
// program exits.
class HelperThreads {
 public:
  static HelperThreads& instance() {
    static HelperThreads* const threads = new HelperThreads;
    return *threads;
  }

  // Throws std::system_error when a thread was needed and the system refused it.
  void start(Task task) {
    before_helper_starts();
    std::unique_lock lock(mutex_);
    if (idle_ == 0) {
      lock.unlock();
      std::thread(&HelperThreads::serve, this, task).detach();
      return;
    }
    tasks_.push_back(task);
    --idle_;  // that thread is this task's
    lock.unlock();
    ready_.notify_one();
  }

 private:
  HelperThreads() = default;

  [[noreturn]] void serve(Task task) {
    for (;;) {
      task.function(task.context);
      std::unique_lock lock(mutex_);
      ++idle_;
      ready_.wait(lock, [&] { return !tasks_.empty(); });
      task = tasks_.front();
      tasks_.pop_front();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;
  std::size_t idle_ = 0;  // waiting for a task, less the tasks already queued for them
};

// The runs an interrupt must stop.
using RunRegistry = detail::LiveRegistry<Child*, std::monostate>;

RunRegistry& registry() {
  static RunRegistry instance;
  return instance;
}

void stop_at_once(Child& child) noexcept {
  detail::stop_tree(child, Stop::forced);
  detail::interrupt_io(child);
}

// Starts the program with the registry held until the run is in it, so that an interrupt never
// misses a run that exists; one that starts once the interrupt has begun is stopped at once.
Result<OwnedChild> start_registered(const ToolCommand& command) {
  RunRegistry::Adding adding = registry().adding();
  // Only a reader that can pass an output limit raises the notice.
  Result<OwnedChild> spawned = detail::spawn(command, command.limits.output_limit.has_value());
  if (!spawned)
    return spawned;
  if (const auto delay = registration_delay.load(); delay > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (adding.closed())
    stop_at_once(*spawned.value());
  adding.add(spawned.value().get(), {});
  return spawned;
}

// Takes a started run out of the registry at end(), or at the latest when it goes.
class RunRegistration {
 public:
  explicit RunRegistration(Child& child) : child_(&child) {}
  RunRegistration(const RunRegistration&) = delete;
  RunRegistration& operator=(const RunRegistration&) = delete;
  ~RunRegistration() { end(); }
  void end() noexcept {
    if (child_ != nullptr)
      registry().remove(std::exchange(child_, nullptr));
  }

 private:
  Child* child_;
};

// What a run's helper threads share with its own thread.
struct HelperState {
  std::mutex mutex;
  std::condition_variable changed;
  int helpers_left = 0;
  int readers_left = 2;
  // By OutputStream: the reader stopped by itself (end of output, a read error, the limit),
  // not because the run interrupted it.
  std::array<bool, 2> done{};
  std::optional<OutputStream> overflowed{};
};

// What one reader reads into, and up to how much.
struct Reader {
  Child* child;
  OutputStream stream;
  ByteBuffer* buffer;
  std::size_t limit;
  HelperState* shared;
};

struct CaptureOutcome {
  bool done = false;
  bool overflowed = false;
};

// Room for a read when nothing says how much is coming.
constexpr std::size_t kBlindRead = 64 * 1024;

// The room for `count` bytes, or nullptr with no memory for them (or past the test hook's
// limit). With will_fill they all arrive at once.
char* room_for(ByteBuffer& buffer, std::size_t count, bool will_fill) noexcept {
  const std::size_t most = output_capacity_limit.load();
  if (count > most || buffer.size() > most - count)
    return nullptr;
  return buffer.room(count, will_fill);
}

// Reads to the end of the stream, or until interrupted, straight into the buffer: each read
// gets room for what is waiting (or, when that is not known, what room there is), and nothing
// is zero-filled or copied on the way. On a read error (or with no memory) the buffer is
// emptied, but the pipe is still drained so that the program never blocks on a full pipe.
// Stops reading once more than `limit` bytes came; the buffer then holds the first `limit`.
CaptureOutcome capture(Child& child, OutputStream stream, ByteBuffer& buffer,
                       std::size_t limit) noexcept {
  char spill[16 * 1024];  // for output read only to be dropped, and for a first read at the end
  bool failed = false;
  std::size_t total = 0;  // kept or not
  const auto fail = [&] {
    failed = true;
    buffer.clear();
  };
  for (;;) {
    if (const auto delay = read_delay.load(); delay > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const std::optional<std::size_t> waiting = detail::await_output(child, stream);
    if (!waiting)
      return {};
    // One byte past the limit is all it takes to know it was passed.
    const std::size_t wanted = limit - total == SIZE_MAX ? SIZE_MAX : limit - total + 1;
    char* target = spill;
    std::size_t room = std::min(sizeof spill, wanted);
    bool direct = false;
    // A buffer not yet started is not started for what may be only the end of the stream.
    if (!failed && (*waiting > 0 || buffer.data() != nullptr)) {
      const std::size_t count =
          std::min(*waiting > 0 ? *waiting : std::max(buffer.spare(), kBlindRead), wanted);
      if (char* const at = room_for(buffer, count, *waiting > 0)) {
        target = at;
        room = count;
        direct = true;
      } else {
        fail();
      }
    }
    const detail::ReadResult read = detail::read_output(child, stream, target, room);
    if (read.status == detail::ReadStatus::interrupted)
      return {};
    if (read.status != detail::ReadStatus::data) {
      if (read.status == detail::ReadStatus::failed)
        fail();
      return {.done = true};
    }
    if (direct)
      buffer.added(read.count);
    else if (!failed && (room_for(buffer, read.count, true) == nullptr ||
                         !buffer.append(std::string_view(spill, read.count))))
      fail();
    total += read.count;
    if (total > limit) {
      buffer.truncate(limit);
      return {.done = true, .overflowed = true};
    }
  }
}

void read_output_task(void* context) {
  const Reader& reader = *static_cast<const Reader*>(context);
  const CaptureOutcome end = capture(*reader.child, reader.stream, *reader.buffer, reader.limit);
  HelperState& shared = *reader.shared;
  const std::lock_guard lock(shared.mutex);
  if (end.overflowed && !shared.overflowed) {
    shared.overflowed = reader.stream;
    detail::raise_notice(*reader.child);
  }
  shared.done[static_cast<std::size_t>(reader.stream)] = end.done;
  --shared.readers_left;
  --shared.helpers_left;
  shared.changed.notify_all();
}

struct Writer {
  Child* child;
  std::string_view body;
  HelperState* shared;
};

void write_input_task(void* context) {
  const Writer& writer = *static_cast<const Writer*>(context);
  detail::write_input(*writer.child, writer.body);
  const std::lock_guard lock(writer.shared->mutex);
  --writer.shared->helpers_left;
  writer.shared->changed.notify_all();
}

// Interrupts the helpers' I/O and waits until none is working for the run any more. A call
// under way when the interrupt came may have missed it (Windows), so it is said again now and
// then.
void finish_helpers(Child& child, HelperState& shared) noexcept {
  std::unique_lock lock(shared.mutex);
  if (shared.helpers_left > 0)
    detail::interrupt_io(child);
  while (shared.helpers_left > 0)
    if (shared.changed.wait_for(lock, std::chrono::milliseconds(10)) == std::cv_status::timeout)
      detail::interrupt_io(child);
}

// The polite stop, its grace, then the forced one; the forced one alone where there is no
// polite stop. Once the program has exited, what it started outside its group is this
// process's own, and stopped too. Returns whether processes beside the program were running.
bool stop_program(Child& child) {
  bool others = detail::others_alive(child);
  if (detail::stop_tree(child, Stop::polite)) {
    (void)detail::wait_for_exit(child, Clock::now() + kStopGrace, false);
    others = detail::others_alive(child) || others;
  }
  detail::stop_tree(child, Stop::forced);
  const Result<detail::ExitWait> exited =
      detail::wait_for_exit(child, Clock::now() + kStopGrace, false);
  if (exited && exited.value() == detail::ExitWait::exited) {
    others = detail::others_alive(child) || others;
    detail::stop_tree(child, Stop::forced);
  }
  return others;
}

// A process that has just closed its end of the pipes may still be on its way out: whether
// anything of the group or job is still alive after up to `patience`.
bool tree_outlasts(Child& child, std::chrono::milliseconds patience) {
  const auto until = Clock::now() + patience;
  while (detail::tree_alive(child)) {
    if (Clock::now() >= until)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// After the reaping: whatever is left of the group or job is stopped. Returns whether there was
// anything to stop.
bool stop_leftovers(Child& child) {
  if (!tree_outlasts(child, kExitGrace))
    return false;
  if (detail::stop_tree(child, Stop::polite))
    (void)tree_outlasts(child, kStopGrace);
  detail::stop_tree(child, Stop::forced);
  return true;
}

Error with_program_path(Error error, const std::filesystem::path& program) {
  error.path = program;
  return error;
}

// How much address space each output's buffer reserves at first: no more than the limit lets
// it keep.
std::size_t first_reservation(std::size_t limit) {
  return limit < ByteBuffer::kDefaultReservation ? limit + 1 : ByteBuffer::kDefaultReservation;
}

// Feeds the body, drains both outputs and waits for the program, within the time limit.
Result<ToolOutput> supervise(const ToolCommand& command, Child& child,
                             RunRegistration& registration) {
  const std::size_t limit = command.limits.output_limit.value_or(SIZE_MAX);
  ToolOutput output{.stdout_bytes = ByteBuffer(first_reservation(limit)),
                    .stderr_bytes = ByteBuffer(first_reservation(limit))};
  HelperState shared;
  Reader readers[2] = {
      {&child, OutputStream::standard_output, &output.stdout_bytes, limit, &shared},
      {&child, OutputStream::standard_error, &output.stderr_bytes, limit, &shared}};
  Writer writer{&child, command.body ? std::string_view(*command.body) : std::string_view(),
                &shared};
  if (!command.body)
    detail::close_input(child);
  // Destroyed before what the helpers use: on every way out, they are done with it first.
  struct Helpers {
    Child& child;
    HelperState& shared;
    ~Helpers() { finish_helpers(child, shared); }
  } const helpers{child, shared};
  const auto start_helper = [&](Task task) {
    {
      const std::lock_guard lock(shared.mutex);
      ++shared.helpers_left;
    }
    try {
      HelperThreads::instance().start(task);
    } catch (...) {
      const std::lock_guard lock(shared.mutex);
      --shared.helpers_left;
      throw;
    }
  };
  try {
    for (Reader& reader : readers)
      start_helper({read_output_task, &reader});
    if (command.body)
      start_helper({write_input_task, &writer});
  } catch (const std::system_error& refused) {
    detail::stop_tree(child, Stop::forced);
    throw std::system_error(refused.code(), "failed to spawn thread");
  }

  std::optional<Clock::time_point> deadline;
  if (command.limits.time_limit)
    deadline = Clock::now() + std::chrono::ceil<Clock::duration>(*command.limits.time_limit);
  bool stopped = false;
  std::optional<Clock::time_point> give_up;  // when output still open after the stop is abandoned
  const auto stop = [&] {
    stopped = true;
    output.stopped_others = stop_program(child);
    give_up = Clock::now() + kAbandonGrace;
  };

  Result<detail::ExitWait> exited = detail::wait_for_exit(child, deadline, true);
  if (exited && exited.value() != detail::ExitWait::exited) {
    output.timed_out = exited.value() == detail::ExitWait::time_passed;
    stop();
    exited = detail::wait_for_exit(child, std::nullopt, false);
  }
  if (!exited)
    return with_program_path(exited.error(), command.program);
  const auto exit_time = Clock::now();
  bool noticed = false;
  {
    std::unique_lock lock(shared.mutex);
    while (shared.readers_left > 0) {
      if (shared.overflowed && !stopped) {
        lock.unlock();
        stop();
        lock.lock();
        continue;
      }
      std::optional<Clock::time_point> next;
      const auto consider = [&](std::optional<Clock::time_point> when) {
        if (when && (!next || *when < *next))
          next = when;
      };
      if (!noticed && command.on_output_held)
        consider(exit_time + kOutputHeldNotice);
      if (!stopped)
        consider(deadline);
      consider(give_up);
      if (!next) {
        shared.changed.wait(lock);
        continue;
      }
      if (shared.changed.wait_until(lock, *next) != std::cv_status::timeout)
        continue;
      const auto now = Clock::now();
      lock.unlock();
      if (!noticed && command.on_output_held && now >= exit_time + kOutputHeldNotice) {
        noticed = true;
        command.on_output_held(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - exit_time));
      }
      if (!stopped && deadline && now >= *deadline) {
        // The program itself is gone: what the limit stops is what still holds its output.
        output.timed_out = true;
        output.exited_before_limit = true;
        stop();
      }
      lock.lock();
      if (give_up && now >= *give_up && shared.readers_left > 0) {
        output.output_abandoned = true;
        break;
      }
    }
  }
  // The readers stop where they are, keeping what arrived; nobody reads the rest of the body
  // now that the program is gone.
  finish_helpers(child, shared);
  output.overflowed = shared.overflowed;
  if (output.output_abandoned) {
    // Something outside the group or job held the output, or its rest was still being read.
    for (const OutputStream stream : {OutputStream::standard_output, OutputStream::standard_error})
      output.output_held_outside =
          output.output_held_outside ||
          (!shared.done[static_cast<std::size_t>(stream)] && detail::output_held(child, stream));
  }
  registration.end();
  Result<std::uint32_t> status = detail::reap(child);
  if (!status)
    return with_program_path(status.error(), command.program);
  output.status = status.value();
  const bool left = stop_leftovers(child);
  output.stopped_leftovers = left && !stopped;
  output.stopped_others = stopped && (output.stopped_others || left);
  return output;
}

}  // namespace

std::optional<Error> invalid_command(const ToolCommand& command) {
  const auto invalid = [&](std::string reason) {
    return Error{"spawn", command.program, std::make_error_code(std::errc::invalid_argument),
                 std::move(reason)};
  };
  if (has_nul(path_to_text(command.program)))
    return invalid("program path holds NUL");
  for (std::size_t i = 0; i < command.arguments.size(); ++i)
    if (has_nul(command.arguments[i]))
      return invalid("argument " + std::to_string(i + 1) + " holds NUL");
  for (const auto& [name, value] : command.environment) {
    if (!valid_variable_name(name))
      return invalid("environment variable name is empty or holds '=' or NUL: \"" +
                     printable(name) + "\"");
    if (has_nul(value))
      return invalid("value of environment variable " + printable(name) + " holds NUL");
  }
  for (const std::string& name : command.removed_environment) {
    if (!valid_variable_name(name))
      return invalid("environment variable name is empty or holds '=' or NUL: \"" +
                     printable(name) + "\"");
  }
  return std::nullopt;
}

Result<ToolOutput> run(const ToolCommand& command) {
  if (std::optional<Error> invalid = invalid_command(command))
    return std::move(*invalid);
  Result<OwnedChild> spawned = start_registered(command);
  if (!spawned)
    return spawned.error();
  // Ends the registration before the child goes, on every way out.
  RunRegistration registration(*spawned.value());
  return supervise(command, *spawned.value(), registration);
}

std::size_t stop_all_runs() noexcept {
  return registry().clear([](const RunRegistry::Entries& runs, const auto& registered) {
    std::size_t stopped = 0;
    bool polite = false;
    for (const auto& [child, none] : runs)
      if (registered(child))
        polite = detail::stop_tree(*child, Stop::polite) || polite;
    if (polite)
      std::this_thread::sleep_for(kStopGrace);
    for (const auto& [child, none] : runs) {
      if (registered(child)) {
        stop_at_once(*child);
        ++stopped;
      }
    }
    // What a program started outside its group is adopted only once the program has exited,
    // and is stopped then, before the interrupt ends the process.
    const auto until = Clock::now() + kExitGrace;
    for (const auto& [child, none] : runs) {
      if (registered(child)) {
        (void)detail::wait_for_exit(*child, until, false);
        detail::stop_tree(*child, Stop::forced);
      }
    }
    return stopped;
  });
}

void testing::allow_runs_again() {
  registry().reopen();
}

void testing::fail_thread_creation_after(int successes) {
  threads_before_failure.store(successes);
}

void testing::limit_output_capacity(std::size_t bytes) {
  output_capacity_limit.store(bytes);
}

void testing::delay_reads(std::chrono::milliseconds delay) {
  read_delay.store(delay.count());
}

void testing::delay_registration(std::chrono::milliseconds delay) {
  registration_delay.store(delay.count());
}

}  // namespace support
