/*
 * Exports a generated three-stream Matroska clip and checks the JSON report, the written file and
 * the folder around it. The fixture builds the clip afresh for each test; the tests export into
 * the same scratch folder and read the result back with the probe helpers. One test replaces an
 * old destination, one runs both export functions for both kinds of written file, and one checks
 * that refused calls change nothing on disk.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "media/copy/mkv_export.h"
#include "tests/media/copy/copy_test_support.h"
#include "tests/support/test_clips.h"
#include "tests/support/matroska_clusters.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using namespace veltrane;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class SelectedStreamExport : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir.path() / "appdata");
    ::setenv("LOCALAPPDATA", (dir.path() / "appdata").c_str(), 1);
    test::ClipOptions options;
    options.frames = 36;
    options.b_frames = 2;
    // Stream 0 is the video, 1 and 2 are the audio tracks. Only the second track is set to AC-3,
    // so a codec name tells which one was copied.
    options.audio.resize(2);
    options.audio[1].codec = test::AudioCodec::ac3;
    test::make_test_clip(source, options);
  }

  std::vector<std::string> entries() const {
    auto names = dir.entries();
    // The settings folder from SetUp is dropped, so an exact comparison of the rest also catches a
    // work file left behind.
    std::erase(names, "appdata");
    return names;
  }

  // Must stay declared before source, whose initializer uses it.
  test::ScratchFolder dir;
  fs::path source = dir / "three.mkv";
};

TEST_F(SelectedStreamExport, CopiesTheChosenStreamsInSourceOrderOverTheDestination) {
  const fs::path output = dir / "chosen.mkv";
  test::write_file_bytes(output, {'o', 'l', 'd'});
  // Out of order and with a duplicate: {2, 0, 2} has to come out as [0,2], two streams.
  const std::string report = media::copy::export_mkv_selected_streams(source, output, {2, 0, 2});
  EXPECT_TRUE(contains(report, "\"status\":\"PASSED\",\"selected_streams\":[0,2],\"output_streams\":2,")) << report;
  EXPECT_TRUE(contains(report, "\"validation_passed\":true")) << report;
  const auto streams = test::probe_streams(output);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].codec_name, "h264");
  EXPECT_EQ(streams[1].codec_name, "ac3");
  EXPECT_EQ(test::report_number(report, "packets"), streams[0].packets + streams[1].packets);
  // Input stream 2 is the second one written, so it is read back at output position 1.
  EXPECT_EQ(test::probe_packet_hashes(source, 2), test::probe_packet_hashes(output, 1));
  EXPECT_EQ(entries(), (std::vector<std::string>{"chosen.mkv", "three.mkv"}));
}

// A delivered export keeps the muxer's cluster checksums; a work piece that a
// later step rewrites leaves them out, and both pass their audit.
TEST_F(SelectedStreamExport, WorkPiecesLeaveTheClusterChecksumsOut) {
  using media::ffmpeg::WrittenFile;
  const std::function<std::string(const fs::path&, WrittenFile)> exports[] = {
      [&](const fs::path& out, WrittenFile written) { return media::copy::export_mkv(source, out, written); },
      [&](const fs::path& out, WrittenFile written) {
        // Stream 0 is part of this selection and stays first, so the hash check below can use
        // index 0 on both sides for either export.
        return media::copy::export_mkv_selected_streams(source, out, {0, 1}, written);
      }};
  for (const auto& run_export : exports) {
    for (const WrittenFile written : {WrittenFile::delivered, WrittenFile::work_piece}) {
      const fs::path output = dir / "written.mkv";
      const std::string report = run_export(output, written);
      EXPECT_TRUE(contains(report, "\"validation_passed\":true")) << report;
      const test::ClusterChecksums found = test::cluster_checksums(output);
      // Without a cluster the checksum comparison would hold as 0 == 0 and prove nothing.
      EXPECT_GT(found.clusters, 0u);
      EXPECT_EQ(found.checksummed, written == WrittenFile::delivered ? found.clusters : 0u);
      EXPECT_EQ(test::probe_packet_hashes(source, 0), test::probe_packet_hashes(output, 0));
      fs::remove(output);
    }
  }
}

TEST_F(SelectedStreamExport, RefusedSelectionsLeaveTheDestinationAlone) {
  const fs::path output = dir / "chosen.mkv";
  test::write_file_bytes(output, {'o', 'l', 'd'});
  // The clip has streams 0 to 2, so 3 is the first index past the end.
  const std::pair<std::vector<std::uint64_t>, const char*> cases[] = {
      {{3}, "selection requires at least one valid media stream index"},
      {{}, "selection requires at least one valid media stream index"},
  };
  for (const auto& [selection, reason] : cases) {
    const std::string report = media::copy::export_mkv_selected_streams(source, output, selection);
    EXPECT_TRUE(contains(report, std::string("\"status\":\"FAILED\",\"reason\":\"") + reason)) << report;
  }
  // The name differs from the source only in case and still counts as the same path. The listing
  // below would show a THREE.mkv had one been created.
  EXPECT_TRUE(contains(media::copy::export_mkv_selected_streams(source, dir / "THREE.mkv", {0}),
                       "source and output paths must differ"));
  EXPECT_TRUE(
      contains(media::copy::export_mkv_selected_streams(dir / "missing.mkv", output, {0}), "input open failed"));
  EXPECT_EQ(test::read_file(output), "old");
  EXPECT_EQ(entries(), (std::vector<std::string>{"chosen.mkv", "three.mkv"}));
}

}  // namespace
