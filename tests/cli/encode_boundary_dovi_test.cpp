// encode-boundary through the program on a Dolby Vision source: an HEVC Main10
// clip with HDR10+ SEIs whose every packet ends with an RPU of its own, and
// the stream's Dolby Vision configuration record.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli/main10_test_mkv.h"
#include "media/boundary/hdr_sequence_reports.h"
#include "media/foundation/bitstream/nal_scan.h"
#include "media/foundation/bitstream/nal_units.h"
#include "tests/cli/cli_runs.h"
#include "tests/support/dovi_rpu_builder.h"
#include "tests/support/json_document.h"
#include "tests/support/media_copy.h"
#include "tests/support/test_bytes.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrane::test;

constexpr std::uint64_t kFirst = 3;  // off the only key picture, 0
constexpr std::uint64_t kEnd = 11;
constexpr int kFrames = 16;

// Picture i's RPU: its own level-1 values, and the scene-refresh flag on every
// fourth picture, so that each output RPU can be told apart.
DoviRpuOptions picture_rpu(std::size_t i) {
  DoviRpuOptions options;
  options.scene_refresh_flag = i % 4 == 0 ? 1 : 0;
  options.ext_blocks = {{1, {0x00, static_cast<std::uint8_t>(0x10 + i), 0x0F, 0xFF, 0x40}}};
  return options;
}

std::uint32_t source_scene_refresh(std::size_t i) { return picture_rpu(i).scene_refresh_flag; }

// Copies `plain` with the configuration record of a profile 8.1 stream and
// `rpu(i)` appended as the last NAL unit of packet i.
void write_dovi_source(const fs::path& plain, const fs::path& output, const std::function<Bytes(std::size_t)>& rpu) {
  MediaCopyChanges changes;
  changes.stream = [](AVStream& stream) { add_dolby_vision_record(stream, 8, 4, 1); };
  changes.packet = [&](int, std::size_t index, std::span<const std::uint8_t> packet) {
    Bytes out(packet.begin(), packet.end());
    const Bytes unit = rpu(index);
    veltrane::media::bitstream::nal_scan::append_big_endian(out, unit.size(), 4);
    out.insert(out.end(), unit.begin(), unit.end());
    return out;
  };
  copy_media_file(plain, output, changes);
}

std::vector<std::string> rpu_hashes(const fs::path& path) {
  std::vector<std::string> hashes;
  const JsonValue report = parse_json_or_throw(veltrane::media::boundary::dovi_rpu_sequence_report(path));
  for (const JsonValue& entry : report["payloads"].items) hashes.push_back(entry["hash"].text);
  return hashes;
}

std::vector<std::string> boundary_args(const fs::path& source, const fs::path& output) {
  return {"encode-boundary", "--input",      source.string(),        "--output",
          output.string(),   "--first-frame", std::to_string(kFirst), "--end-frame",
          std::to_string(kEnd)};
}

class EncodeBoundaryDolbyVision : public ::testing::Test {
 protected:
  void SetUp() override {
    // The caches live apart, so the folder holds only what a test makes.
    ::setenv("LOCALAPPDATA", data_.path().c_str(), 1);
    ASSERT_EQ(veltrane::cli::write_main10_test_mkv(plain_.string(), 64, 64, kFrames, false), 0);
  }
  const ScratchFolder dir_;
  const ScratchFolder data_;
  const fs::path plain_ = dir_ / "plain.mkv";
};

// The first re-encoded picture carries its source RPU rewritten as a scene
// refresh, every later one its source RPU byte for byte, each as the last NAL
// unit of its packet (behind the HDR10+ SEI and the encoder's units), and the
// output stream keeps the configuration record.
TEST_F(EncodeBoundaryDolbyVision, EveryPictureKeepsItsRpuAndTheFirstRefreshesTheScene) {
  const fs::path source = dir_ / "dovi.mkv";
  write_dovi_source(plain_, source, [](std::size_t i) { return build_dovi_rpu(picture_rpu(i)); });
  const fs::path output = dir_ / "boundary.mkv";
  const ProgramRun run = run_cli(boundary_args(source, output));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const JsonValue report = parse_json_or_throw(run.out);
  EXPECT_EQ(report["dovi_rpu_packets"].integer(), static_cast<std::int64_t>(kEnd - kFirst));
  EXPECT_TRUE(report["dovi_first_rpu_scene_refresh"].boolean);
  EXPECT_EQ(report["hdr10plus_packets"].integer(), static_cast<std::int64_t>(kEnd - kFirst));

  // FFmpeg's decoder reads an RPU only from the last unit of an access unit.
  const auto frames = parse_json_or_throw(run_ffprobe(
      {"-v", "error", "-select_streams", "v:0", "-show_frames", "-of", "json", output.string()}))["frames"].items;
  ASSERT_EQ(frames.size(), kEnd - kFirst);
  for (std::size_t k = 0; k < frames.size(); ++k) {
    SCOPED_TRACE(k);
    bool raw = false;
    const JsonValue* metadata = nullptr;
    for (const JsonValue& side_data : frames[k]["side_data_list"].items) {
      if (side_data["side_data_type"].text == "Dolby Vision RPU Data") raw = true;
      if (side_data["side_data_type"].text == "Dolby Vision Metadata") metadata = &side_data;
    }
    EXPECT_TRUE(raw);
    ASSERT_NE(metadata, nullptr);
    EXPECT_EQ((*metadata)["scene_refresh_flag"].integer(), k == 0 ? 1 : source_scene_refresh(kFirst + k));
  }

  const auto packets = probe_video_packet_bytes(output);
  ASSERT_EQ(packets.size(), kEnd - kFirst);
  DoviRpuOptions refreshed = picture_rpu(kFirst);
  ASSERT_EQ(refreshed.scene_refresh_flag, 0u);
  refreshed.scene_refresh_flag = 1;
  for (std::size_t k = 0; k < packets.size(); ++k) {
    SCOPED_TRACE(k);
    const auto units = veltrane::media::bitstream::length_prefixed_units(packets[k], 4);
    ASSERT_TRUE(units && units->size() >= 3);
    EXPECT_EQ(units->front()[0] >> 1, 39);  // prefix SEI first
    EXPECT_EQ(units->back()[0] >> 1, 62);   // RPU last
    if (k == 0) {
      EXPECT_EQ(units->back(), build_dovi_rpu(refreshed));
    }
  }
  const std::vector<std::string> source_hashes = rpu_hashes(source);
  const std::vector<std::string> output_hashes = rpu_hashes(output);
  ASSERT_EQ(source_hashes.size(), static_cast<std::size_t>(kFrames));
  ASSERT_EQ(output_hashes.size(), kEnd - kFirst);
  EXPECT_NE(output_hashes[0], source_hashes[kFirst]);
  EXPECT_EQ(std::vector<std::string>(output_hashes.begin() + 1, output_hashes.end()),
            std::vector<std::string>(source_hashes.begin() + kFirst + 1, source_hashes.begin() + kEnd));

  const std::string record = run_ffprobe({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "stream_side_data=side_data_type,dv_profile,dv_level,rpu_present_flag,"
                                          "dv_bl_signal_compatibility_id",
                                          "-of", "csv=p=0", output.string()});
  EXPECT_NE(record.find("DOVI configuration record,8,4,1,1\n"), std::string::npos) << record;
}

// A first RPU that cannot be rewritten ends the encode with the reader's
// reason; nothing is left behind.
TEST_F(EncodeBoundaryDolbyVision, AnUnusableFirstRpuFailsWithItsReason) {
  struct Case {
    const char* name;
    std::function<Bytes(Bytes)> damage;  // applied to picture kFirst's RPU
  };
  const Case cases[] = {
      {"without DM data",
       [](Bytes) {
         DoviRpuOptions options = picture_rpu(kFirst);
         options.dm_data = false;
         return build_dovi_rpu(options);
       }},
      {"wrong CRC",
       [](Bytes rpu) {
         rpu[rpu.size() - 2] ^= 0x10;  // last CRC byte, in front of the final 80
         return rpu;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = dir_ / "dovi.mkv";
    write_dovi_source(plain_, source, [&](std::size_t i) {
      const Bytes rpu = build_dovi_rpu(picture_rpu(i));
      return i == kFirst ? c.damage(rpu) : rpu;
    });
    const auto before = dir_.entries();
    const ProgramRun run = run_cli(boundary_args(source, dir_ / "boundary.mkv"));
    EXPECT_EQ(run.exit_code, 4) << run.out << run.err;
    const JsonValue report = parse_json_or_throw(run.out);
    EXPECT_EQ(report["phase"].text, "dovi-rpu-rewrite");
    EXPECT_EQ(report["ffmpeg_error_code"].integer(), -1094995529);  // AVERROR_INVALIDDATA
    EXPECT_EQ(report["failure_source_frame"].integer(), static_cast<std::int64_t>(kFirst));
    EXPECT_FALSE(report["detail"].text.empty());
    EXPECT_EQ(dir_.entries(), before);
  }
}

}  // namespace
