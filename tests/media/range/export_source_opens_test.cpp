// How often a range export opens its source by name. The export opens the
// source once and reads every later time through that descriptor, with or
// without the index caches, so each open costs no network round trip and a
// file renamed over the name while the export runs is never read. This program
// replaces the C library's open calls with counting ones (FFmpeg's opens as
// well as the engine's), so it holds no other test.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "media/range/range_export.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "tests/support/counted_opens.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using namespace veltrane;

namespace {

struct ExportOpensCase {
  const char* name;
  std::uint64_t first_frame;
  std::uint64_t end_frame;
  const char* render_mode;
};

// Files the index caches hold.
std::size_t cache_files(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) count += entry.is_regular_file() ? 1 : 0;
  return count;
}

std::string export_range(const fs::path& source, const fs::path& output, const ExportOpensCase& row) {
  return to_json(media::range::export_mkv_range({.source = source.string(),
                                                 .output = output.string(),
                                                 .first_frame = row.first_frame,
                                                 .end_frame = row.end_frame}));
}

class ExportSourceOpens : public ::testing::TestWithParam<ExportOpensCase> {};

// 100 frames of H.264 with B-frames and AAC, an IDR every 25 frames.
fs::path make_source(const test::ScratchFolder& folder, const std::string& name) {
  test::ClipOptions options;
  options.frames = 100;
  options.gop = 25;
  options.b_frames = 2;
  options.audio = {test::AudioTrack{}};
  options.title = name;
  const fs::path source = folder.path() / name;
  test::make_test_clip(source, options);
  return source;
}

// One open of the name, the session's, whether the caches are cold or warm;
// the warm run finds every cache the cold one wrote.
TEST_P(ExportSourceOpens, ColdAndWarm) {
  const ExportOpensCase& row = GetParam();
  test::ScratchFolder folder;
  const fs::path appdata = folder.path() / "appdata";
  fs::create_directory(appdata);
  ::setenv("LOCALAPPDATA", appdata.c_str(), 1);
  const fs::path source = make_source(folder, "source.mkv");
  const std::string name = source.string();

  int opens[2] = {0, 0};
  std::size_t caches[2] = {0, 0};
  std::string reports[2];
  veltrane::test::count_opens_of(name.c_str());
  for (int run = 0; run < 2; ++run) {
    veltrane::test::take_counted_opens();
    reports[run] = export_range(source, folder.path() / ("out" + std::to_string(run) + ".mkv"), row);
    opens[run] = veltrane::test::take_counted_opens();
    caches[run] = cache_files(appdata);
  }
  veltrane::test::count_opens_of(nullptr);
  ::unsetenv("LOCALAPPDATA");

  for (const std::string& report : reports) {
    EXPECT_NE(report.find("\"status\":\"PASSED\""), std::string::npos) << report;
    EXPECT_NE(report.find(std::string("\"render_mode\":\"") + row.render_mode + "\""), std::string::npos) << report;
  }
  EXPECT_EQ(opens[0], 1) << "cold";
  EXPECT_EQ(opens[1], 1) << "warm";
  EXPECT_GT(caches[0], 0u);
  EXPECT_EQ(caches[1], caches[0]);
}

// Another file renamed over the source between two reads of the export: the
// name is not opened again, the export ends with the change and the old
// destination stays.
TEST_P(ExportSourceOpens, FileRenamedOverTheSourceIsNeverRead) {
  const ExportOpensCase& row = GetParam();
  test::ScratchFolder folder;
  fs::create_directory(folder.path() / "appdata");
  ::setenv("LOCALAPPDATA", (folder.path() / "appdata").c_str(), 1);
  const fs::path source = make_source(folder, "source.mkv");
  const fs::path other = make_source(folder, "other.mkv");
  const fs::path output = folder.path() / "out.mkv";
  test::write_file_bytes(output, {'o', 'l', 'd'});
  const std::string name = source.string();

  int reads = 0;
  int opens_after_rename = -1;
  media::ffmpeg::set_input_read_hook([&](const fs::path& input) {
    if (input == source && ++reads == 8) {
      fs::rename(other, source);
      veltrane::test::take_counted_opens();
      veltrane::test::count_opens_of(name.c_str());
    }
    return false;
  });
  const std::string report = export_range(source, output, row);
  opens_after_rename = veltrane::test::take_counted_opens();
  veltrane::test::count_opens_of(nullptr);
  media::ffmpeg::set_input_read_hook({});
  ::unsetenv("LOCALAPPDATA");

  ASSERT_GE(reads, 8) << report;
  EXPECT_EQ(opens_after_rename, 0) << report;
  EXPECT_NE(report.find("source changed during export"), std::string::npos) << report;
  EXPECT_EQ(test::read_file(output), "old");
}

INSTANTIATE_TEST_SUITE_P(Exports, ExportSourceOpens,
                         ::testing::Values(ExportOpensCase{"packet_copy", 25, 75, "packet-copy"},
                                           ExportOpensCase{"smart_render", 10, 60, "smart-render"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
