/*
 * Checks the HDR10+ and Dolby Vision RPU sequence reports against what ffprobe sees in the same
 * clip. Clips are generated into a scratch folder, some with hand-built SEI and RPU units spliced
 * into their packets. The reports are then parsed as JSON and compared by hash, byte count and
 * coverage. The spliced units carry their packet's index, which lets a test tell display order
 * (HDR10+) from file order (RPU). Clips without metadata and inputs without video pin down the
 * empty forms of both reports.
 */
#include "media/boundary/hdr_sequence_reports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/hdr_dynamic_metadata.h>
}

#include "cli/main10_test_mkv.h"
#include "media/boundary/hevc_metadata_nal.h"
#include "media/boundary/stream_helpers.h"
#include "media/foundation/ffmpeg/ffmpeg_logging.h"
#include "media/foundation/ffmpeg/hdr10_plus.h"
#include "tests/support/json_document.h"
#include "tests/support/media_copy.h"
#include "tests/support/test_bytes.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrane;
using namespace veltrane::media;
using veltrane::test::Bytes;
using veltrane::test::concat;
using veltrane::test::JsonValue;

// These must match ffprobe's side_data_type text exactly: side_data_of compares whole strings, so
// a changed label would read as a frame without metadata.
constexpr const char* hdr10plus_side_data = "HDR Dynamic Metadata SMPTE2094-40 (HDR10+)";
constexpr const char* dovi_rpu_side_data = "Dolby Vision RPU Data";

JsonValue parsed(const std::string& report) { return veltrane::test::parse_json_or_throw(report); }

// The reports hash a unit behind a four-byte start code, whatever framing the container used, so
// the start code is added here before hashing a bare unit.
std::string start_coded_hash(const Bytes& unit) { return boundary::payload_hash(concat({{0, 0, 0, 1}, unit})); }

// The first video stream's frames as ffprobe decodes them, in display order.
std::vector<JsonValue> probed_frames(const fs::path& path) {
  return parsed(veltrane::test::run_ffprobe({"-select_streams", "v:0", "-show_frames", "-of", "json",
                                             path.string()}))["frames"]
      .items;
}

// The frame's side data entry of `type`, or null.
const JsonValue* side_data_of(const JsonValue& frame, const std::string& type) {
  if (!frame.has("side_data_list")) return nullptr;
  for (const JsonValue& side_data : frame["side_data_list"].items) {
    if (side_data.has("side_data_type") && side_data["side_data_type"].text == type) return &side_data;
  }
  return nullptr;
}

// Counts frames, not entries: a frame with two entries of the type adds one, since side_data_of
// stops at the first match.
std::size_t frames_with(const std::vector<JsonValue>& frames, const std::string& type) {
  return static_cast<std::size_t>(
      std::ranges::count_if(frames, [&](const JsonValue& frame) { return side_data_of(frame, type) != nullptr; }));
}

// A packet's first unit when it is framed by four-byte lengths.
Bytes first_length_prefixed_unit(const Bytes& packet) {
  // Too short to hold a length, and the subtraction below would wrap around for such a packet.
  if (packet.size() < 4) return {};
  const std::size_t length = (std::size_t{packet[0]} << 24) | (packet[1] << 16) | (packet[2] << 8) | packet[3];
  // A length running past the packet gives an empty result. With 9 bytes starting 00 00 00 05, 5
  // is not above 9 - 4, so bytes 4 to 8 are returned.
  if (length > packet.size() - 4) return {};
  return Bytes(packet.begin() + 4, packet.begin() + 4 + static_cast<long>(length));
}

// Puts the unit's size in front as four big-endian bytes, the framing Matroska packets use: a
// 6-byte RPU unit gets 00 00 00 06.
Bytes length_framed(const Bytes& unit) {
  const std::size_t n = unit.size();
  return concat({{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)},
                 unit});
}

// The HDR10+ SEI unit (no start code) of packet `index`: its target display
// luminance 400 + index tells the pictures apart in ffprobe's output.
Bytes hdr10plus_sei_unit(std::size_t index) {
  AVDynamicHDRPlus record{};
  record.itu_t_t35_country_code = 0xB5;
  record.application_version = 1;
  record.num_windows = 1;
  record.targeted_system_display_maximum_luminance = {400 + static_cast<int>(index), 1};
  record.params[0].maxscl[0] = {50000, 100000};
  // value() throws if the record cannot be serialised, so a bad record stops the test instead of
  // producing an untagged clip.
  const Bytes sei = boundary::make_hevc_prefix_sei_t35(ffmpeg::hdr_plus_to_t35(record).value());
  // Drops the four-byte start code; the unit then begins with its header 4E 01 and can be
  // length-framed or hashed.
  return Bytes(sei.begin() + 4, sei.end());
}

// The RPU unit (no start code) of packet `index`: the RPU header byte 19, an
// RPU type FFmpeg's parser skips, and the index.
Bytes rpu_unit(std::size_t index) {
  // The payload is copied without escaping, so it must not contain a start code pattern itself.
  // Adding 1 to the index keeps two zero bytes from meeting: packet 0 gives 19 00 01 55, where the
  // plain index would give 19 00 00 55.
  const Bytes nal = boundary::make_hevc_rpu_nal(Bytes{0x19, 0x00, static_cast<std::uint8_t>(index + 1), 0x55});
  return Bytes(nal.begin() + 4, nal.end());
}

class HdrSequenceReports : public ::testing::Test {
 protected:
  void SetUp() override { ffmpeg::configure_ffmpeg_logging(); }

  // HEVC Main 10 with B-frames (display order differs from file order), each
  // packet framed as SEI, the encoder's units, RPU: the RPU is the packet's
  // last unit, where FFmpeg's decoder picks it up.
  fs::path tagged_clip() {
    const fs::path plain = scratch_ / "plain.mkv";
    veltrane::test::make_test_clip(plain, plain_options());
    const fs::path out = scratch_ / "tagged.mkv";
    veltrane::test::MediaCopyChanges tagging;
    // The packet's own bytes are already length-framed in Matroska, so the added units need the
    // same framing or a reader would lose its place in the packet. The index counts packets in
    // file order, which is the order the RPU checks rely on.
    tagging.packet = [](int, std::size_t index, std::span<const std::uint8_t> bytes) {
      return concat({length_framed(hdr10plus_sei_unit(index)), Bytes(bytes.begin(), bytes.end()),
                     length_framed(rpu_unit(index))});
    };
    veltrane::test::copy_media_file(plain, out, tagging);
    return out;
  }

  // Two B-frames in groups of six make display order differ from file order; the ordering test
  // asserts that this really happened. The plain clip is shared with the test for streams without
  // metadata.
  static veltrane::test::ClipOptions plain_options() {
    veltrane::test::ClipOptions options;
    options.video = veltrane::test::VideoCodec::hevc_10bit;
    options.frames = 12;
    options.gop = 6;
    options.b_frames = 2;
    return options;
  }

  const veltrane::test::ScratchFolder scratch_;
};

TEST_F(HdrSequenceReports, Hdr10PlusEntriesRebuildTheStreamsSeiPerPicture) {
  const fs::path clip = scratch_ / "main10.mkv";
  ASSERT_EQ(cli::write_main10_test_mkv(clip.string(), 64, 64, 5, false), 0);
  const JsonValue report = parsed(boundary::hdr10plus_sequence_report(clip));
  // The keys are compared as a list, so the order of the report's fields is fixed as well as their
  // names.
  EXPECT_EQ(report.keys(), (std::vector<std::string>{"schema", "status", "video_packets", "payloads", "coverage"}));
  EXPECT_EQ(report["schema"].text, "hdr10plus-sequence-v1");
  EXPECT_EQ(report["status"].text, "PASSED");

  const auto frames = probed_frames(clip);
  const auto packets = veltrane::test::probe_video_packet_bytes(clip);
  ASSERT_EQ(frames.size(), 5u);
  ASSERT_EQ(packets.size(), 5u);  // no B-frames: packet i is picture i
  EXPECT_EQ(report["video_packets"].integer(), 5);
  // Coverage is the number of pictures carrying the metadata, taken here from ffprobe's decode and
  // not from the report's own entries.
  EXPECT_EQ(report["coverage"].integer(), static_cast<std::int64_t>(frames_with(frames, hdr10plus_side_data)));
  ASSERT_EQ(report["payloads"].items.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    const JsonValue& entry = report["payloads"][i];
    EXPECT_EQ(entry.keys(), (std::vector<std::string>{"packet", "hash", "bytes"}));
    EXPECT_EQ(entry["packet"].integer(), static_cast<std::int64_t>(i));
    // The clip's SEI is expected as the first unit of its packet. The header check below confirms
    // it: 4E shifted right by one is 39, the prefix SEI type. Without it, a hash of some other
    // unit could be compared.
    const Bytes sei = first_length_prefixed_unit(packets[i]);
    ASSERT_GE(sei.size(), 2u) << i;
    ASSERT_EQ(Bytes(sei.begin(), sei.begin() + 2), (Bytes{0x4E, 0x01})) << i;
    EXPECT_EQ(entry["hash"].text, start_coded_hash(sei)) << i;
    // The byte count includes the four-byte start code, as the hash does.
    EXPECT_EQ(entry["bytes"].integer(), static_cast<std::int64_t>(4 + sei.size())) << i;
  }
}

TEST_F(HdrSequenceReports, Hdr10PlusInDisplayOrderDolbyVisionInFileOrder) {
  const fs::path mkv = tagged_clip();
  const fs::path ts = scratch_ / "tagged.ts";
  // No changes are passed, so the same units are now framed by start codes instead of lengths. The
  // RPU report has to find them in both forms.
  veltrane::test::copy_media_file(mkv, ts, {});  // the muxer writes Annex B

  const auto frames = probed_frames(mkv);
  const std::size_t packets = veltrane::test::probe_video_packet_bytes(mkv).size();
  ASSERT_EQ(frames.size(), 12u);
  ASSERT_EQ(packets, 12u);
  // Shows that FFmpeg's decoder picked up the spliced RPUs in both containers, so the reports are
  // tested on streams another reader also recognises.
  EXPECT_EQ(frames_with(frames, dovi_rpu_side_data), 12u);
  EXPECT_EQ(frames_with(probed_frames(ts), dovi_rpu_side_data), 12u);
  const auto ts_packets = veltrane::test::probe_video_packet_bytes(ts);
  ASSERT_EQ(ts_packets.size(), 12u);
  ASSERT_GE(ts_packets[0].size(), 4u);
  EXPECT_EQ(Bytes(ts_packets[0].begin(), ts_packets[0].begin() + 4), (Bytes{0, 0, 0, 1}));  // Annex B

  const JsonValue hdr10plus = parsed(boundary::hdr10plus_sequence_report(mkv));
  ASSERT_EQ(hdr10plus["video_packets"].integer(), 12);
  EXPECT_EQ(hdr10plus["coverage"].integer(), static_cast<std::int64_t>(frames_with(frames, hdr10plus_side_data)));
  std::vector<std::size_t> display_order;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const JsonValue* side_data = side_data_of(frames[k], hdr10plus_side_data);
    // Stops before the null pointer is dereferenced on the next line.
    ASSERT_NE(side_data, nullptr) << k;
    const std::string luminance = (*side_data)["targeted_system_display_maximum_luminance"].text;
    // ffprobe prints the luminance as a fraction and stoul stops at the slash: "403/1" gives 403,
    // so the picture came from packet 3.
    const std::size_t packet = std::stoul(luminance) - 400;
    display_order.push_back(packet);
    // Entry k belongs to the k-th picture shown, so its hash must be that of the SEI from
    // whichever packet holds that picture.
    EXPECT_EQ(hdr10plus["payloads"][k]["hash"].text, start_coded_hash(hdr10plus_sei_unit(packet))) << k;
  }
  // Without reordering, a report in file order would pass the loop above too.
  EXPECT_FALSE(std::ranges::is_sorted(display_order));  // B-frames really reorder

  for (const fs::path& clip : {mkv, ts}) {
    const JsonValue dovi = parsed(boundary::dovi_rpu_sequence_report(clip));
    EXPECT_EQ(dovi["schema"].text, "dovi-rpu-sequence-v1");
    ASSERT_EQ(dovi["video_packets"].integer(), static_cast<std::int64_t>(packets)) << clip;
    EXPECT_EQ(dovi["coverage"].integer(), static_cast<std::int64_t>(packets)) << clip;
    for (std::size_t i = 0; i < packets; ++i) {
      EXPECT_EQ(dovi["payloads"][i]["hash"].text, start_coded_hash(rpu_unit(i))) << clip << " " << i;
      // Four start code bytes plus the six of rpu_unit: the header 7C 01 and four payload bytes.
      EXPECT_EQ(dovi["payloads"][i]["bytes"].integer(), 4 + 6) << clip << " " << i;
    }
  }
}

// Missing metadata is not a failure: the status stays PASSED, the packets are still counted, and
// an entry without a unit has an empty hash and zero bytes.
TEST_F(HdrSequenceReports, StreamWithoutMetadataGivesEmptyEntries) {
  const fs::path clip = scratch_ / "plain.mkv";
  veltrane::test::make_test_clip(clip, plain_options());
  for (const std::string& text :
       {boundary::hdr10plus_sequence_report(clip), boundary::dovi_rpu_sequence_report(clip)}) {
    const JsonValue report = parsed(text);
    EXPECT_EQ(report["status"].text, "PASSED");
    EXPECT_EQ(report["video_packets"].integer(), 12);
    EXPECT_EQ(report["coverage"].integer(), 0);
    for (const JsonValue& entry : report["payloads"].items) {
      EXPECT_EQ(entry["hash"].text, "");
      EXPECT_EQ(entry["bytes"].integer(), 0);
    }
  }
}

// Covers a missing path, a file with audio alone, text named as Matroska and a folder. The whole
// report text is compared, so field order and the lack of spaces are fixed too, and a caller can
// tell these inputs from a real stream by the zero packet count, not by the status.
TEST_F(HdrSequenceReports, UnreadableOrVideolessInputGivesThePassedEmptyReport) {
  veltrane::test::ClipOptions audio_only;
  audio_only.video = veltrane::test::VideoCodec::none;
  audio_only.audio.emplace_back();  // AAC
  veltrane::test::make_test_clip(scratch_ / "audio.mkv", audio_only);
  const fs::path inputs[] = {scratch_ / "missing.mkv", scratch_ / "audio.mkv", scratch_.write("notes.mkv", "not media"),
                             scratch_.path()};
  for (const fs::path& input : inputs) {
    EXPECT_EQ(boundary::hdr10plus_sequence_report(input),
              R"({"schema":"hdr10plus-sequence-v1","status":"PASSED","video_packets":0,"payloads":[],"coverage":0})")
        << input;
    EXPECT_EQ(boundary::dovi_rpu_sequence_report(input),
              R"({"schema":"dovi-rpu-sequence-v1","status":"PASSED","video_packets":0,"payloads":[],"coverage":0})")
        << input;
  }
}

}  // namespace
