// Fuzz targets without a fuzzing engine: every input file named on the command
// line (or found directly in a named folder) goes once through
// LLVMFuzzerTestOneInput, so the seeds and the kept crash inputs run in the
// ordinary sanitizer build. A folder that does not exist holds no inputs.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_of(const fs::path& named) {
  std::error_code error;
  if (fs::is_regular_file(named, error)) return {named};
  std::vector<fs::path> files;
  if (!fs::is_directory(named, error)) return files;
  for (const auto& entry : fs::directory_iterator(named)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    for (const fs::path& input : inputs_of(argv[i])) {
      std::error_code error;
      const std::uintmax_t size = fs::file_size(input, error);
      // An exact-size buffer, so that the sanitizer sees any read past the end.
      const auto data = std::make_unique<std::uint8_t[]>(error ? 0 : size);
      std::ifstream in(input, std::ios::binary);
      if (error || !in.read(reinterpret_cast<char*>(data.get()), static_cast<std::streamsize>(size))) {
        std::fprintf(stderr, "replay: cannot read %s\n", input.c_str());
        return 1;
      }
      std::fprintf(stderr, "replay: %s\n", input.c_str());
      std::fflush(stderr);
      LLVMFuzzerTestOneInput(data.get(), size);
      ++replayed;
    }
  }
  std::fprintf(stderr, "replay: %zu inputs\n", replayed);
  // No input at all means a misnamed corpus, not a pass.
  return replayed == 0 ? 1 : 0;
}
