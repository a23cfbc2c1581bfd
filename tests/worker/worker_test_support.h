#pragma once
// Running the built worker, and the scratch folders and program runs of the
// test-support library, for the worker tests.

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_files.h"
#include "tests/support/test_process.h"

namespace veltrane::test {

// Runs the built veltrane-worker with `arguments` after the program name.
ProgramRun run_worker(const std::vector<std::string>& arguments);

// Runs the worker with `arguments` where `folder` is a read-only file system:
// an empty one mounted over it in a mount namespace of the run's own. Exit
// kCannotMount when this process may not make one (the caller skips then).
inline constexpr int kCannotMount = 77;
ProgramRun run_worker_on_read_only(const std::filesystem::path& folder, const std::vector<std::string>& arguments);

// The digest that sha256sum prints for `file`.
std::string sha256sum_of(const std::filesystem::path& file);

}  // namespace veltrane::test
