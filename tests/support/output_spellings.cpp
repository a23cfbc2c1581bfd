#include "tests/support/output_spellings.h"

#include <algorithm>
#include <cctype>

namespace veltrane::test {

namespace fs = std::filesystem;

OutputSpelling spell_output(int which, const fs::path& dir, const fs::path& other, const std::string& name) {
  switch (which) {
    case 0:
      return {"the same name", name, dir};
    case 1:
      return {"./", "./" + name, dir};
    case 2:
      return {"../dir/", "../" + dir.filename().string() + "/" + name, other};
    case 3: {
      std::string capitals = name;
      std::transform(capitals.begin(), capitals.end(), capitals.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      return {"letter case", capitals, dir};
    }
    case 4:
      fs::create_hard_link(dir / name, dir / ("hard-" + name));
      return {"a hard link", "hard-" + name, dir};
    default:
      fs::create_symlink(name, dir / ("link-" + name));
      return {"a symbolic link", "link-" + name, dir};
  }
}

std::vector<std::string> folder_tree(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

WorkingFolder::WorkingFolder(const fs::path& path) : previous_(fs::current_path()) { fs::current_path(path); }

WorkingFolder::~WorkingFolder() { fs::current_path(previous_); }

}  // namespace veltrane::test
