#include "tests/worker/worker_test_support.h"

#include <stdexcept>

namespace veltrane::test {

namespace fs = std::filesystem;

ProgramRun run_worker(const std::vector<std::string>& arguments) {
  std::vector<std::string> all{VELTRANE_WORKER_PATH};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return run_program(all);
}

std::string sha256sum_of(const fs::path& file) {
  const ProgramRun run = run_program({"sha256sum", "--", file.string()});
  if (run.exit_code != 0 || run.out.size() < 64) throw std::runtime_error("sha256sum failed");
  return run.out.substr(0, 64);
}

}  // namespace veltrane::test
