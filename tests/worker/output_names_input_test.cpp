// Every writing mode of the worker refuses an output that names one of its
// inputs, in every spelling of that name, before it opens anything: the run
// ends with its refusal, the input keeps its bytes and nothing new appears.
// And the edit exports refuse a folder, FIFO or device at the destination
// before the source is read.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "project/project.h"
#include "tests/support/test_clips.h"
#include "tests/support/output_spellings.h"
#include "tests/support/test_files.h"
#include "tests/worker/worker_test_support.h"

namespace fs = std::filesystem;
using namespace veltrane::test;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const fs::path& clip() { return refusal_test_clip(); }

// A run's folder: dir/ holds the inputs (a short clip with sound, a project and
// a join list naming it, a title picture), other/ is a sibling to run from.
struct Inputs {
  ScratchFolder root;
  fs::path dir = root / "dir";
  fs::path other = root / "other";
  fs::path source = dir / "src.mkv";

  Inputs() {
    ::setenv("LOCALAPPDATA", (root / "data").c_str(), 1);
    fs::create_directories(dir);
    fs::create_directories(other);
    fs::copy_file(clip(), source);
    veltrane::project::Project project;
    project.sources.emplace_back().source_uuid = "a";
    project.sources.back().canonical_path = source.string();
    project.segments.push_back({"a", 0, 10, 40});
    root.write("dir/p.json", project.to_json());
    root.write("dir/list.txt", source.string() + "\n");
    write_file_bytes(dir / "title.bgra", std::vector<std::uint8_t>(64 * 64 * 4, 0x80));
  }
};

// A writing mode: its arguments with "IN", "OUT", "PROJECT", "LIST" and
// "TITLE" standing for the paths, the input file the output names, and the
// refusal it must end with ("" for a mode that refuses with exit 2 alone).
struct Writer {
  const char* mode;
  std::vector<std::string> arguments;
  std::string named = "src.mkv";
  int exit_code = 5;
  std::string refusal;
};

std::vector<std::string> filled(const Writer& writer, const Inputs& in, const std::string& output) {
  std::vector<std::string> arguments = {writer.mode};
  for (const std::string& argument : writer.arguments) {
    if (argument == "IN") {
      arguments.push_back(in.source.string());
    } else if (argument == "OUT") {
      arguments.push_back(output);
    } else if (argument == "PROJECT") {
      arguments.push_back((in.dir / "p.json").string());
    } else if (argument == "LIST") {
      arguments.push_back((in.dir / "list.txt").string());
    } else if (argument == "TITLE") {
      arguments.push_back((in.dir / "title.bgra").string());
    } else if (argument == "IN||IN|") {
      arguments.push_back(in.source.string() + "||" + in.source.string() + "|");
    } else {
      arguments.push_back(argument);
    }
  }
  return arguments;
}

void expect_refused_in_every_spelling(const Writer& writer) {
  for (int which = 0; which < kOutputSpellings; ++which) {
    Inputs in;
    const OutputSpelling spelling = spell_output(which, in.dir, in.other, writer.named);
    const std::vector<std::uint8_t> before = read_file_bytes(in.dir / writer.named);
    const std::vector<std::string> entries = folder_tree(in.root.path());
    ProgramRun run;
    {
      const WorkingFolder here(spelling.working_folder);
      run = run_worker(filled(writer, in, spelling.output));
    }
    const std::string label = std::string(writer.mode) + " naming " + writer.named + " by " + spelling.label;
    EXPECT_EQ(run.exit_code, writer.exit_code) << label << "\n" << run.out << run.err;
    if (!writer.refusal.empty()) {
      EXPECT_TRUE(contains(run.out, writer.refusal)) << label << "\n" << run.out;
    }
    EXPECT_TRUE(read_file_bytes(in.dir / writer.named) == before) << label;
    // The data folder may be made by any run; nothing else may appear.
    std::vector<std::string> after = folder_tree(in.root.path());
    after.erase(std::remove_if(after.begin(), after.end(),
                               [](const std::string& name) { return name.rfind("data", 0) == 0; }),
                after.end());
    EXPECT_EQ(after, entries) << label;
  }
}

constexpr const char* kPathsMustDiffer = "source and output paths must differ";
constexpr const char* kPathsIdentical = "input and output paths are identical";

}  // namespace

// The exports of ranges, chosen streams and whole files.
TEST(ExportWritersRefuseTheirInputs, InEverySpelling) {
  const std::vector<Writer> writers = {
      {"--trimmed-file-copy",
       {"--input", "IN", "--output", "OUT", "--start-byte", "0", "--byte-count", "1000"},
       "src.mkv",
       5,
       "source and output must differ"},
      {"--export-range",
       {"--input", "IN", "--output", "OUT", "--first-frame", "10", "--end-frame", "40"},
       "src.mkv",
       5,
       kPathsMustDiffer},
      {"--export-range-selected",
       {"--input", "IN", "--output", "OUT", "--first-frame", "10", "--end-frame", "40", "--streams", "0,1"},
       "src.mkv",
       5,
       kPathsMustDiffer},
      {"--export-selected", {"--input", "IN", "--output", "OUT", "--streams", "0,1"}, "src.mkv", 5, kPathsIdentical},
      {"--export", {"--input", "IN", "--output", "OUT"}, "src.mkv", 5, kPathsIdentical},
  };
  for (const Writer& writer : writers) expect_refused_in_every_spelling(writer);
}

// The edit exports: the project export naming its source or its project file.
TEST(EditWritersRefuseTheirInputs, InEverySpelling) {
  const std::vector<Writer> writers = {
      {"--export-edits",
       {"--input", "IN", "--output", "OUT", "--frame-count", "50", "--cuts", "10:20"},
       "src.mkv",
       5,
       kPathsIdentical},
      {"--export-project", {"--project", "PROJECT", "--output", "OUT", "--mode", "smart"}, "src.mkv", 5, kPathsIdentical},
      {"--export-project", {"--project", "PROJECT", "--output", "OUT", "--mode", "smart"}, "p.json", 5, kPathsIdentical},
  };
  for (const Writer& writer : writers) expect_refused_in_every_spelling(writer);
}

// The transcodes.
TEST(TranscodeWritersRefuseTheirInputs, InEverySpelling) {
  const std::vector<Writer> writers = {
      {"--video-transform",
       {"--input", "IN", "--output", "OUT", "--first-frame", "0", "--end-frame", "20", "--video-codec", "h264"},
       "src.mkv",
       5,
       kPathsIdentical},
      {"--audio-transform",
       {"--input", "IN", "--output", "OUT", "--codec", "mp2", "--channels", "2"},
       "src.mkv",
       5,
       kPathsIdentical},
      {"--multiplex", {"--inputs", "IN||IN|", "--output", "OUT"}, "src.mkv", 5, "an input and output path are identical"},
  };
  for (const Writer& writer : writers) expect_refused_in_every_spelling(writer);
}

// Container conversions and joins.
TEST(ContainerWritersRefuseTheirInputs, InEverySpelling) {
  const std::vector<Writer> writers = {
      {"--demultiplex", {"--input", "IN", "--output", "OUT"}, "src.mkv", 5, kPathsIdentical},
      {"--remux-media", {"--input", "IN", "--output", "OUT"}, "src.mkv", 5, kPathsIdentical},
      {"--edit-metadata", {"--input", "IN", "--output", "OUT", "--metadata", "title", "x"}, "src.mkv", 5,
       kPathsIdentical},
      {"--join-media", {"--list", "LIST", "--output", "OUT"}, "src.mkv", 5, kPathsMustDiffer},
      {"--join-media", {"--list", "LIST", "--output", "OUT"}, "list.txt", 5, kPathsMustDiffer},
  };
  for (const Writer& writer : writers) expect_refused_in_every_spelling(writer);
}

// Titles, the recording repair and the preview pictures.
TEST(PictureWritersRefuseTheirInputs, InEverySpelling) {
  const std::vector<Writer> writers = {
      {"--create-title",
       {"--reference", "IN", "--bgra", "TITLE", "--width", "64", "--height", "64", "--output", "OUT", "--duration",
        "1", "--fade-in", "0", "--fade-out", "0", "--description", "x"},
       "src.mkv",
       5,
       "reference and output must differ"},
      {"--create-title",
       {"--reference", "IN", "--bgra", "TITLE", "--width", "64", "--height", "64", "--output", "OUT", "--duration",
        "1", "--fade-in", "0", "--fade-out", "0", "--description", "x"},
       "title.bgra",
       5,
       "title image and output must differ"},
      {"--raz-recover", {"--input", "IN", "--output", "OUT"}, "src.mkv", 5,
       "Choose a new output filename; recovery never overwrites an existing file"},
      {"--raz-filter", {"--input", "IN", "--output", "OUT", "--width", "64", "--height", "64"}, "src.mkv", 5,
       kPathsIdentical},
      {"--preview-image", {"--input", "IN", "--frame", "0", "--output", "OUT"}, "src.mkv", 2, ""},
      {"--preview-image-pts", {"--input", "IN", "--frame", "0", "--pts", "0", "--output", "OUT"}, "src.mkv", 2, ""},
  };
  for (const Writer& writer : writers) expect_refused_in_every_spelling(writer);
}

// A folder, a FIFO or a device at the destination of an edit export is refused
// at once: no progress line (the source's frame map is never read), no index
// built into the data folder, nothing created, the destination as it was.
TEST(EditExportDestinations, RefusedBeforeTheSourceIsRead) {
  struct Destination {
    const char* label;
    fs::path (*make)(const Inputs&);
  };
  const std::vector<Destination> destinations = {
      {"folder",
       [](const Inputs& in) {
         fs::create_directory(in.dir / "out.mkv");
         return in.dir / "out.mkv";
       }},
      {"FIFO",
       [](const Inputs& in) {
         EXPECT_EQ(::mkfifo((in.dir / "out.mkv").c_str(), 0600), 0);
         return in.dir / "out.mkv";
       }},
      {"device", [](const Inputs&) { return fs::path("/dev/null"); }},
  };
  const std::vector<Writer> writers = {
      // No frame count: the source would be indexed first.
      {"--export-edits", {"--input", "IN", "--output", "OUT", "--frame-count", "0", "--cuts", "10:20"}, "", 5, ""},
      {"--export-edits", {"--input", "IN", "--output", "OUT", "--frame-count", "50", "--cuts", "10:20"}, "", 5, ""},
      {"--export-project", {"--project", "PROJECT", "--output", "OUT", "--mode", "smart"}, "", 5, ""},
  };
  for (const Destination& destination : destinations) {
    for (const Writer& writer : writers) {
      Inputs in;
      const fs::path output = destination.make(in);
      const std::vector<std::string> entries = folder_tree(in.root.path());
      const ProgramRun run = run_worker(filled(writer, in, output.string()));
      const std::string label = std::string(writer.mode) + " to a " + destination.label;
      EXPECT_EQ(run.exit_code, 5) << label << "\n" << run.out << run.err;
      EXPECT_TRUE(contains(run.out, "\"reason\":\"output is not a regular file\"")) << label << "\n" << run.out;
      EXPECT_FALSE(contains(run.out, "worker-export-progress-v1")) << label << "\n" << run.out;
      EXPECT_EQ(folder_tree(in.root.path()), entries) << label;
    }
  }
}
