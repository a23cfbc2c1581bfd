#pragma once
// The spellings of an output that names an existing file, for tables of
// writers that must refuse their own inputs, and what a run leaves behind.

#include <filesystem>
#include <string>
#include <vector>

namespace veltrane::test {

struct OutputSpelling {
  std::string label;
  std::string output;                  // the text given as the output
  std::filesystem::path working_folder;  // where the program runs
};

inline constexpr int kOutputSpellings = 6;

// Spelling `which` (0 to kOutputSpellings - 1) of the file `name` in `dir`:
// the same name, "./name", "../<dir's name>/name" run from the sibling folder
// `other`, the name in capitals, a hard link, a symbolic link (the links are
// made beside the file).
OutputSpelling spell_output(int which, const std::filesystem::path& dir, const std::filesystem::path& other,
                            const std::string& name);

// The short clip with sound (50 pictures, a key picture every 25) that the
// refusal tables run on, made once per program.
const std::filesystem::path& refusal_test_clip();

// Runs the rest of a scope in `path`.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::filesystem::path& path);
  ~WorkingFolder();
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace veltrane::test
