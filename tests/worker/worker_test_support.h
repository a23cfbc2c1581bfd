#pragma once
// Running programs and scratch folders for the worker tests.

#include <filesystem>
#include <string>
#include <vector>

namespace veltrane::test {

struct ProgramRun {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs `arguments` (the first is the program, looked up on PATH when it has no
// slash) and collects its standard output, standard error and exit code.
ProgramRun run_program(const std::vector<std::string>& arguments);

// Runs the built veltrane-worker with `arguments` after the program name.
ProgramRun run_worker(const std::vector<std::string>& arguments);

// The digest that sha256sum prints for `file`.
std::string sha256sum_of(const std::filesystem::path& file);

// A fresh private folder, removed with everything in it.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& bytes) const;
  // Names of the entries in the folder, sorted.
  std::vector<std::string> entries() const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

}  // namespace veltrane::test
