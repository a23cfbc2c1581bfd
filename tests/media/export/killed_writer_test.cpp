// Writers killed right after one of their named intermediates took its name:
// one sweep of the cleanup registry afterwards leaves the destination as it
// was, every file the run did not make, and nothing of the run.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "media/convert/container_export.h"
#include "media/export/edit_export.h"
#include "media/workspace/cleanup_registry.h"
#include "platform/files.h"
#include "tests/core/forked_child.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

using namespace veltrane;

namespace fs = std::filesystem;
namespace media = veltrane::media;
namespace vt = veltrane::test;

namespace {

// Runs one edit export that drops frames 0 to 9 and returns its report as JSON. The clips have key
// pictures at 0 and 25, so the cut at 10 falls between keys: a keyframe copy has to start later,
// at 25, while a smart render has frames before that key to encode.
std::string edit_export(const fs::path& source, const fs::path& output, media::exporting::EditExportMode mode,
                        std::uint64_t frame_count) {
  return veltrane::core::to_json(media::exporting::export_mkv_edits({.input = source.string(),
                                                                     .output = output.string(),
                                                                     .frame_count = frame_count,
                                                                     .removed = {{0, 10}},
                                                                     .mode = mode,
                                                                     .validate = true}));
}

class KilledWriter : public ::testing::Test {
 protected:
  // The data folder is a member and so exists before this body runs. The variable is set in the
  // test process, and the forked writer inherits it, so the writer and the later sweep work with
  // the same value.
  KilledWriter() { ::setenv("LOCALAPPDATA", (data_ / "").c_str(), 1); }
  ~KilledWriter() override { ::unsetenv("LOCALAPPDATA"); }

  vt::ScratchFolder data_;
  vt::ScratchFolder folder_;
};

}  // namespace

TEST_F(KilledWriter, OneSweepLeavesOnlyTheDestinationAndForeignFiles) {
  vt::ClipOptions plain;
  plain.frames = 50;
  plain.gop = 25;
  plain.audio = {vt::AudioTrack{}};
  const fs::path mkv = folder_ / "plain.mkv";
  vt::make_test_clip(mkv, plain);
  vt::ClipOptions latm_options = plain;
  latm_options.aac_latm = true;
  const fs::path latm = folder_ / "latm.ts";
  vt::make_test_clip(latm, latm_options);
  vt::ClipOptions text_options = plain;
  text_options.subtitles = {{100, 500, "Hello"}};
  const fs::path text = folder_ / "text.mp4";
  vt::make_test_clip(text, text_options);

  struct Case {
    const char* name;
    const char* output;  // in the folder, holding its old bytes
    const char* label;   // the kill comes right after a name holding this took it
    const char* look_alike;  // named as this engine names its own work, yet the user's
    // Called only in the forked child, with the output path of the case. The captured clip paths
    // stay valid there because the child has its own copy of the test's memory.
    std::function<void(const fs::path& output)> write;
  };
  const Case cases[] = {
      {"transport stream export's Matroska stage", "out.ts", "veltrane-container-stage-",
       "out.veltrane-container-stage-7.mkv",
       [&](const fs::path& out) { to_json(media::convert::export_media(mkv.string(), out.string(), {}, false)); }},
      {"edit export's range file", "out.mkv", "-range-1", "out.veltrane-7-range-1.mkv",
       [&](const fs::path& out) { edit_export(mkv, out, media::exporting::EditExportMode::keyframe_copy, 50); }},
      {"edit export's smart render piece", "out.mkv", "veltrane-encode-", "out.mkv.veltrane-encode-7-0.mkv",
       [&](const fs::path& out) { edit_export(mkv, out, media::exporting::EditExportMode::smart_render, 50); }},
      {"staged copy of LATM audio", "out.mkv", "veltrane-latm-", "out.mkv.veltrane-latm-7.nut",
       [&](const fs::path& out) { to_json(media::convert::export_media(latm.string(), out.string(), {}, false)); }},
      {"staged copy of timed text", "out.mkv", "veltrane-subtitles-", "out.mkv.veltrane-subtitles-7.mkv",
       [&](const fs::path& out) { to_json(media::convert::export_media(text.string(), out.string(), {}, false)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path output = folder_ / c.output;
    folder_.write(c.output, "the old output");
    const std::string look_alike = c.look_alike;
    folder_.write(look_alike, "the user's file");
    // A folder and a file named like an export's work folder but made by the test itself. The
    // sweep has to leave both, so a matching name alone must not be enough for removal.
    fs::create_directories(folder_ / ("veltrane-export-" + std::string(32, '0')));
    folder_.write("veltrane-export-" + std::string(32, '0') + "/kept", "the user's file");
    // Taken after the old output and the decoys are in place and before the fork, so any later
    // difference comes from the writer or the sweep.
    const std::vector<std::string> before = veltrane::test::folder_tree(folder_.path());

    vt::ForkedChild child([&]() -> int {
      const std::string label = c.label;
      // Installed inside the child, after the fork, so the signal ends the writer and not the test
      // process.
      veltrane::platform::observe_named_files([label](const fs::path& named) {
        // SIGKILL cannot be caught: no destructor or handler of the writer runs, and whatever it
        // had made stays for the sweep to find.
        if (named.filename().string().find(label) != std::string::npos) ::raise(SIGKILL);
      });
      c.write(output);
      return 0;
    });
    // A killed child gives -1. A writer that ran to its end returns 0, which means no file name
    // held the label and the case tested nothing.
    ASSERT_EQ(child.wait(), -1) << "the writer named no file with " << c.label;

    const std::string swept = veltrane::media::workspace::cleanup_abandoned_exports();
    EXPECT_NE(swept.find("\"status\":\"PASSED\""), std::string::npos) << swept;
    // A count of zero would mean the sweep passed without finding anything of the killed run.
    EXPECT_EQ(swept.find("\"cleaned\":0"), std::string::npos) << swept;
    EXPECT_EQ(veltrane::test::folder_tree(folder_.path()), before);
    EXPECT_EQ(vt::read_file(output), "the old output");
    EXPECT_EQ(vt::read_file(folder_ / look_alike), "the user's file");
    EXPECT_EQ(vt::read_file(folder_ / ("veltrane-export-" + std::string(32, '0')) / "kept"), "the user's file");
    // Each case has its own look-alike; removing it keeps it out of the next case's listing.
    fs::remove(folder_ / look_alike);
  }
}
