// Drives a worker's preview session as the editor's window does: writes one
// request line per "FRAME PTS" line of REQUESTS, acknowledges every published
// picture in the shared mapping, and waits for each request's answer. Prints
// "<seconds> <peak KiB of the worker>" (from its resource usage), or fails
// when a request is not served.
//   veltrane-preview-session-bench WORKER SOURCE REQUESTS

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/shared_preview.h"

extern char** environ;

namespace {

// The bare value written after "KEY": up to the next ',' or '}'.
std::string bare_value(const std::string& line, const std::string& key) {
  const std::string pattern = "\"" + key + "\":";
  const std::size_t at = line.find(pattern);
  if (at == std::string::npos) return "";
  const std::size_t start = at + pattern.size();
  return line.substr(start, line.find_first_of(",}", start) - start);
}

class Lines {
 public:
  explicit Lines(int descriptor) : descriptor_(descriptor) {}
  bool next(std::string& line) {
    for (;;) {
      const std::size_t feed = buffered_.find('\n');
      if (feed != std::string::npos) {
        line = buffered_.substr(0, feed);
        buffered_.erase(0, feed + 1);
        return true;
      }
      char block[4096];
      const ssize_t got = ::read(descriptor_, block, sizeof block);
      if (got <= 0) return false;
      buffered_.append(block, static_cast<std::size_t>(got));
    }
  }

 private:
  int descriptor_;
  std::string buffered_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s WORKER SOURCE REQUESTS\n", argv[0]);
    return 2;
  }
  std::vector<std::string> requests;
  std::ifstream list(argv[3]);
  for (std::string frame, pts; list >> frame >> pts;) requests.push_back(frame + " " + pts);

  int to_worker[2];
  int from_worker[2];
  if (::pipe2(to_worker, O_CLOEXEC) != 0 || ::pipe2(from_worker, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_worker[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_worker[1], 1);
  std::string worker = argv[1];
  std::string mode = "--preview-session";
  std::string input_option = "--input";
  std::string source = argv[2];
  char* arguments[] = {worker.data(), mode.data(), input_option.data(), source.data(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, worker.c_str(), &actions, nullptr, arguments, environ) != 0) return 1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_worker[0]);
  ::close(from_worker[1]);

  const std::string name = "veltrane-session-bench-" + std::to_string(::getpid());
  Lines lines(from_worker[0]);
  int served = 0;
  for (const std::string& request : requests) {
    const std::string line = request + " " + name + "\n";
    if (::write(to_worker[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    std::string answer;
    while (lines.next(answer)) {
      const std::string event = bare_value(answer, "event");
      if (event == "\"ready\"" || event == "\"provisional\"") {
        veltrane::core::acknowledge_shared_preview(name, std::stoull(bare_value(answer, "sequence")));
        continue;
      }
      if (event == "\"completed\"") ++served;
      break;
    }
  }
  ::close(to_worker[1]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (served != static_cast<int>(requests.size())) {
    std::fprintf(stderr, "served %d of %zu requests\n", served, requests.size());
    return 1;
  }
  std::printf("%.3f %ld\n", elapsed.count(), usage.ru_maxrss);
  return 0;
}
