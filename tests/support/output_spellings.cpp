/*
 * Produces different texts that lead to one existing file, with the clip and the change of folder
 * that refusal tests need. Each text is relative, so it has to be resolved from the working folder
 * returned beside it. The link cases also create a new entry next to the file.
 */
#include "tests/support/output_spellings.h"

#include <algorithm>
#include <cctype>

#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

namespace veltrane::test {

namespace fs = std::filesystem;

OutputSpelling spell_output(int which, const fs::path& dir, const fs::path& other, const std::string& name) {
  switch (which) {
    case 0:
      return {"the same name", name, dir};
    case 1:
      return {"./", "./" + name, dir};
    case 2:
      // With `dir` /t/a and `other` /t/b, x.mkv becomes ../a/x.mkv.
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
      // A relative link target resolves from the link's own folder, so the bare name is enough.
      fs::create_symlink(name, dir / ("link-" + name));
      return {"a symbolic link", "link-" + name, dir};
  }
}

const fs::path& refusal_test_clip() {
  // Declared before `path`, whose initializer writes the clip into it.
  static const ScratchFolder folder;
  static const fs::path path = [] {
    ClipOptions options;
    options.frames = 50;
    options.gop = 25;
    options.audio = {AudioTrack{}};
    make_test_clip(folder / "clip.mkv", options);
    return folder / "clip.mkv";
  }();
  return path;
}

// The current folder belongs to the whole process; it is saved before it is changed.
WorkingFolder::WorkingFolder(const fs::path& path) : previous_(fs::current_path()) { fs::current_path(path); }

WorkingFolder::~WorkingFolder() { fs::current_path(previous_); }

}  // namespace veltrane::test
