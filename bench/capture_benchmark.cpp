// What capturing a child's output through support::run costs, beside a minimal drain written
// here (spawn, poll both pipes, read straight into a buffer that grows by mremap, so nothing is
// ever copied): that drain is the floor on this machine. Also one spawn of /bin/true through
// run() against a bare posix_spawn and waitpid, and the peak resident memory of a process that
// does one capture, at 8, 64, 65 and 256 MiB on each stream. Linux only.
//
//   capture_benchmark [benchmark options]   the timings, then the peak memory table
//   capture_benchmark --smoke               one tiny run of each kind, checked; no figures
// Used by itself:
//   capture_benchmark --write BYTES         write BYTES to stdout and BYTES to stderr
//   capture_benchmark --peak run|floor|none BYTES
//                                           one capture, then print the peak resident KiB

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "support/file_descriptor.h"
#include "support/process.h"

extern char** environ;

namespace {

using support::FileDescriptor;

constexpr std::size_t kMiB = 1024 * 1024;
// The pipe size run() asks for on Linux, so that the floor can be measured with it too.
constexpr int kLargePipe = 1024 * 1024;

[[noreturn]] void die(std::string_view what, int error) {
  (void)std::fprintf(stderr, "capture_benchmark: %.*s: %s\n", static_cast<int>(what.size()),
                     what.data(), std::generic_category().message(error).c_str());
  // Standard error is unbuffered; _Exit leaves the threads of a run alone.
  std::_Exit(2);
}

std::string self_path() {
  std::error_code error;
  const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    die("read /proc/self/exe", error.value());
  return path.native();
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      die("write", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Alternating chunks larger than a default pipe, as a tool that floods both streams does.
int write_both(std::size_t size) {
  constexpr std::size_t kChunk = 256 * 1024;
  const std::string out(kChunk, 'o');
  const std::string err(kChunk, 'e');
  for (std::size_t done = 0; done < size;) {
    const std::size_t count = std::min(kChunk, size - done);
    write_all(1, std::string_view(out).substr(0, count));
    write_all(2, std::string_view(err).substr(0, count));
    done += count;
  }
  return 0;
}

// Grows by mremap: the pages move, their bytes are never copied.
class MappedBuffer {
 public:
  MappedBuffer() = default;
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  ~MappedBuffer() {
    if (data_ != nullptr)
      ::munmap(data_, capacity_);
  }

  std::size_t size() const { return size_; }
  std::size_t room() {
    if (size_ == capacity_)
      grow();
    return capacity_ - size_;
  }
  char* end() { return static_cast<char*>(data_) + size_; }
  void added(std::size_t count) { size_ += count; }

 private:
  void grow() {
    const std::size_t capacity = std::max<std::size_t>(capacity_ * 2, 64 * 1024);
    void* data = data_ == nullptr ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                  : ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (data == MAP_FAILED)
      die("grow the floor's buffer", errno);
    data_ = data;
    capacity_ = capacity;
  }

  void* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

struct Captured {
  std::size_t out = 0;
  std::size_t err = 0;
};

// The floor: spawn, poll both pipes from this thread, read straight into the buffers.
Captured floor_drain(const std::vector<std::string>& arguments, bool large_pipes) {
  std::array<FileDescriptor, 2> readers;
  std::array<FileDescriptor, 2> writers;
  for (std::size_t i = 0; i < 2; ++i) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
      die("pipe2", errno);
    readers[i] = FileDescriptor(ends[0]);
    writers[i] = FileDescriptor(ends[1]);
    if (large_pipes)
      ::fcntl(ends[0], F_SETPIPE_SZ, kLargePipe);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writers[0].get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writers[1].get(), 2);
  std::vector<char*> argv;
  for (const std::string& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0)
    die("posix_spawn", error);
  writers = {};

  std::array<MappedBuffer, 2> buffers;
  std::array<pollfd, 2> fds{{{readers[0].get(), POLLIN, 0}, {readers[1].get(), POLLIN, 0}}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR)
        continue;
      die("poll", errno);
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      MappedBuffer& buffer = buffers[i];
      // room() may move the buffer, so it comes before end().
      const std::size_t room = buffer.room();
      const ssize_t count = ::read(fds[i].fd, buffer.end(), room);
      if (count < 0 && errno == EINTR)
        continue;
      if (count < 0)
        die("read", errno);
      if (count == 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      buffer.added(static_cast<std::size_t>(count));
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      die("waitpid", errno);
  return {buffers[0].size(), buffers[1].size()};
}

Captured run_capture(const std::vector<std::string>& arguments) {
  support::ToolCommand command{.program = arguments[0]};
  for (std::size_t i = 1; i < arguments.size(); ++i)
    command.arg(arguments[i]);
  support::Result<support::ToolOutput> output = support::run(command);
  if (!output) {
    (void)std::fprintf(stderr, "capture_benchmark: %s\n",
                       support::describe(output.error()).c_str());
    std::_Exit(2);
  }
  return {output.value().stdout_bytes.size(), output.value().stderr_bytes.size()};
}

std::vector<std::string> writer(std::size_t bytes) {
  return {self_path(), "--write", std::to_string(bytes)};
}

double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Times one kind of capture; the writer's own CPU shows as child_cpu_ms, since both kinds
// drive the same writer.
template <typename Capture>
void capture(benchmark::State& state, Capture&& capture_once) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) * kMiB;
  const std::vector<std::string> arguments = writer(bytes);
  const double children_before = children_cpu_seconds();
  for (auto _ : state) {
    const Captured captured = capture_once(arguments);
    if (captured.out != bytes || captured.err != bytes) {
      state.SkipWithError("captured the wrong number of bytes");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(2 * bytes));
  state.counters["child_cpu_ms"] = benchmark::Counter(
      (children_cpu_seconds() - children_before) * 1000, benchmark::Counter::kAvgIterations);
}

void BM_FloorDefaultPipe(benchmark::State& state) {
  capture(state, [](const auto& arguments) { return floor_drain(arguments, false); });
}
void BM_FloorLargePipe(benchmark::State& state) {
  capture(state, [](const auto& arguments) { return floor_drain(arguments, true); });
}
void BM_SupportRun(benchmark::State& state) {
  capture(state, [](const auto& arguments) { return run_capture(arguments); });
}

void BM_SpawnTrueBare(benchmark::State& state) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (const int error = ::posix_spawn(&pid, program, nullptr, nullptr, argv, environ)) {
      state.SkipWithError(std::generic_category().message(error).c_str());
      break;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}
void BM_SpawnTrueSupportRun(benchmark::State& state) {
  const support::ToolCommand command{.program = "/bin/true"};
  for (auto _ : state) {
    if (!support::run(command)) {
      state.SkipWithError("support::run failed");
      break;
    }
  }
}

void sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
}

BENCHMARK(BM_FloorDefaultPipe)->Apply(sizes);
BENCHMARK(BM_FloorLargePipe)->Apply(sizes);
BENCHMARK(BM_SupportRun)->Apply(sizes);
BENCHMARK(BM_SpawnTrueBare)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_SpawnTrueSupportRun)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The peak resident memory of this process image. Not getrusage's ru_maxrss: across exec that
// keeps the peak of the process that spawned it, which shares its memory until then.
long peak_resident_kib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr)
    die("open /proc/self/status", errno);
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
      break;
  (void)std::fclose(status);
  return kib;
}

// In a process of its own, so that nothing else it did shows in its peak.
int peak(std::string_view kind, std::size_t bytes) {
  Captured captured;
  if (kind == "run")
    captured = run_capture(writer(bytes));
  else if (kind == "floor")
    captured = floor_drain(writer(bytes), true);
  std::printf("%zu %ld\n", captured.out + captured.err, peak_resident_kib());
  return 0;
}

struct Peak {
  std::size_t captured = 0;
  long kib = 0;
};

Peak measure_peak(std::string_view kind, std::size_t bytes) {
  const support::ToolCommand command{
      .program = self_path(), .arguments = {"--peak", std::string(kind), std::to_string(bytes)}};
  support::Result<support::ToolOutput> output = support::run(command);
  Peak result;
  if (!output || !output.value().success() ||
      std::sscanf(output.value().stdout_bytes.str().c_str(), "%zu %ld", &result.captured,
                  &result.kib) != 2)
    die("measure the peak resident memory", EIO);
  return result;
}

// Each size on each stream; 65 MiB is just past what a first reservation once held.
void print_peaks() {
  const Peak idle = measure_peak("none", 0);
  std::printf("\npeak resident memory of one capture (a process of its own; idle: %.1f MiB)\n",
              static_cast<double>(idle.kib) / 1024.0);
  std::printf("%-8s %10s %12s %14s %16s\n", "kind", "N (MiB)", "captured", "peak (MiB)",
              "captured+4 MiB");
  for (const std::size_t n : {std::size_t{8}, std::size_t{64}, std::size_t{65}, std::size_t{256}}) {
    for (const std::string_view kind : {"floor", "run"}) {
      const Peak peak = measure_peak(kind, n * kMiB);
      const double captured = static_cast<double>(peak.captured) / kMiB;
      std::printf("%-8.*s %10zu %12.1f %14.1f %16.1f\n", static_cast<int>(kind.size()), kind.data(),
                  n, captured, static_cast<double>(peak.kib) / 1024.0, captured + 4);
    }
  }
}

// Every kind once with a small size, each checked: catches rot, measures nothing.
int smoke() {
  constexpr std::size_t kBytes = 300 * 1024;
  const std::vector<std::string> arguments = writer(kBytes);
  const Captured floor = floor_drain(arguments, true);
  const Captured run = run_capture(arguments);
  const Peak peak = measure_peak("run", kBytes);
  const bool ok = floor.out == kBytes && floor.err == kBytes && run.out == kBytes &&
                  run.err == kBytes && peak.captured == 2 * kBytes && peak.kib > 0;
  std::printf("%s\n", ok ? "ok" : "captured the wrong number of bytes");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--write")
    return write_both(std::stoull(std::string(args[1])));
  if (args.size() == 3 && args[0] == "--peak")
    return peak(args[1], std::stoull(std::string(args[2])));
  if (args.size() == 1 && args[0] == "--smoke")
    return smoke();
  // Every buffer from fresh pages, as in a suite that captures once: without this, glibc keeps
  // freed buffers resident after the first iterations and later captures fault in nothing.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);  // NOLINT(concurrency-mt-unsafe): no thread yet
  // As the suite does: each run then also looks for what its program left among the processes
  // this one adopted.
  support::adopt_orphans();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_peaks();
  return 0;
}
