// Two measurements for bench/preview_stream.sh.
//
//   veltrane-preview-stream-bench decode SOURCE START_PTS
// decodes the first video stream from frame 0 (timestamp START_PTS) through
// decode_preview_stream with a sink that only counts, and prints the wall
// seconds, the pictures, the CPU seconds and the peak RSS in MiB, one a line.
//
//   veltrane-preview-stream-bench consume WORKER ARGUMENTS...
// runs WORKER ARGUMENTS (a --play-video-shared line) as the editor's window
// would: every picture announced is acknowledged at once. Prints the worker's
// last line, its wall seconds and its CPU seconds, one a line.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/shared_preview.h"
#include "media/preview/preview_stream.h"

extern char** environ;

namespace {

double cpu_seconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int decode(const char* source, const char* start_pts) {
  std::uint64_t pictures = 0;
  const auto start = std::chrono::steady_clock::now();
  const veltrane::media::preview::PreviewStreamResult result = veltrane::media::preview::decode_preview_stream(
      source, 0, std::strtoll(start_pts, nullptr, 10),
      [&pictures](std::shared_ptr<veltrane::core::PreviewFrame> picture, std::uint64_t) {
        pictures += picture && !picture->pixels.empty() ? 1 : 0;
        return true;
      },
      true, false);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!result.succeeded) {
    std::fprintf(stderr, "decode failed after %llu pictures\n", static_cast<unsigned long long>(result.frames));
    return 1;
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%.3f\n%llu\n%.3f\n%.1f\n", elapsed.count(), static_cast<unsigned long long>(pictures),
              cpu_seconds(usage), static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}

int consume(int argc, char** argv) {
  int from_worker[2];
  if (::pipe(from_worker) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, from_worker[1], 1);
  posix_spawn_file_actions_addclose(&actions, from_worker[0]);
  pid_t pid = -1;
  const auto start = std::chrono::steady_clock::now();
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) return 1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(from_worker[1]);
  (void)argc;

  std::FILE* lines = ::fdopen(from_worker[0], "r");
  std::string last;
  char* line = nullptr;
  std::size_t capacity = 0;
  for (ssize_t got; (got = ::getline(&line, &capacity, lines)) > 0;) {
    last.assign(line, static_cast<std::size_t>(got));
    if (last.find("\"event\":\"ready\"") == std::string::npos) continue;
    const auto mapping = veltrane::core::json_field(last, "mapping");
    const auto sequence = veltrane::core::json_field(last, "sequence");
    if (mapping && sequence) veltrane::core::acknowledge_shared_preview(*mapping, std::stoull(*sequence));
  }
  std::free(line);
  std::fclose(lines);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%s%.3f\n%.3f\n", last.c_str(), elapsed.count(), cpu_seconds(usage));
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "decode" && argc == 4) return decode(argv[2], argv[3]);
  if (mode == "consume" && argc > 2) return consume(argc - 2, argv + 2);
  std::fprintf(stderr, "usage: veltrane-preview-stream-bench decode SOURCE START_PTS | consume WORKER ARGUMENTS...\n");
  return 2;
}
