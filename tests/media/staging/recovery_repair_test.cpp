/*
 * Runs the damaged-recording repair on small generated transport streams and checks both the
 * report it returns and the files it leaves. Each test makes a recording in its own scratch
 * folder, often breaks one known place in it, and calls the repair in this process, or in a forked
 * child where a limit or fault must stay contained. The results are then compared with packet
 * hashes, decoded frame counts and ffmpeg's messages taken from the files themselves, so the
 * report is not believed on its own word. The validation step is also driven directly, with audits
 * rebuilt from a file. Refused or interrupted runs are compared against a folder listing and input
 * bytes saved beforehand, so those snapshots must be taken after the last input is prepared.
 */
#include "media/staging/recover_zavodovidod.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>

#include "media/foundation/payload/aac_latm.h"
#include "media/staging/recovery_decoders.h"
#include "media/staging/recovery_validation.h"
#include "media/staging/recovery_writer.h"
#include "platform/files.h"
#include "tests/media/boundary/psnr_check.h"
#include "tests/support/broadcast_streams.h"
#include "tests/support/json_document.h"
#include "tests/support/media_copy.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/support/test_process.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

namespace veltrane::media::recovery {
namespace {

// H.264 in closed GOPs of 12 with B pictures (one section per 480 ms at
// 25 fps), AAC, and with `teletext` one DVB teletext stream.
test::ClipOptions broadcast_clip(int frames = 48) {
  // The default 48 pictures make four sections, 0-480, 480-960, 960-1440 and 1440-1920 ms.
  // Expected ranges in the damage table rely on these borders, so changing the GOP length or frame
  // count shifts them.
  test::ClipOptions options;
  options.video = test::VideoCodec::h264;
  options.width = 320;
  options.height = 240;
  options.frames = frames;
  options.gop = 12;
  options.b_frames = 2;
  options.audio = {test::AudioTrack{}};
  return options;
}

// Teletext needs a second pass: the clip is first made as "<name>-plain.ts", then copied to
// "<name>.ts" with the extra stream. The intermediate is deleted so that folder listings in the
// tests hold just the final recording. Stream order is video 0, audio 1, teletext 2.
std::filesystem::path make_recording(const test::ScratchFolder& folder, const std::string& name,
                                     const test::ClipOptions& options = broadcast_clip(), bool teletext = true) {
  const auto plain = folder / (name + (teletext ? "-plain.ts" : ".ts"));
  test::make_test_clip(plain, options);
  if (!teletext) return plain;
  const auto recording = folder / (name + ".ts");
  test::add_teletext_streams(plain, recording, {test::TeletextTrack{}});
  std::filesystem::remove(plain);
  return recording;
}

// `report` keeps the exact text for byte comparisons, `json` is the same text parsed, and `phases`
// lists the progress phases with immediate repeats collapsed.
struct Repair {
  std::string report;
  test::JsonValue json;
  std::vector<std::string> phases;
};

// A refused or failed repair comes back as a report with status FAILED, so callers look at the
// status. Text that is not JSON makes the parser throw and ends the test.
Repair repair(const std::filesystem::path& input, const std::filesystem::path& output,
              const std::function<void(const char*)>& on_progress = {},
              const std::filesystem::path& cancel_file = {}) {
  Repair run;
  run.report = to_json(staging::recover_zavodovidod(
      input, output,
      [&](const char* phase, double) {
        // Progress can arrive many times within one phase. Comparing with the last entry keeps the
        // order of phases while a phase that came back later would still show up as a second
        // entry.
        if (run.phases.empty() || run.phases.back() != phase) run.phases.emplace_back(phase);
        if (on_progress) on_progress(phase);
      },
      cancel_file));
  run.json = test::parse_json_or_throw(run.report);
  return run;
}

// Joins the error to a failed status, as in "FAILED: Recovery cancelled", so that a failing
// ASSERT_EQ against "PASSED" prints the reason too.
std::string status_and_error(const Repair& run) {
  const std::string status = run.json["status"].text;
  return status == "PASSED" ? status : status + ": " + run.json["error"].text;
}

// ffmpeg's own complaints while decoding every stream of `path`.
std::string decode_errors(const std::filesystem::path& path) {
  // With "-v error" ffmpeg stays silent unless something goes wrong, so an empty string means a
  // clean decode. The null muxer discards the decoded output, and "-nostdin" keeps ffmpeg from
  // reading the test's terminal.
  return test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", path.string(), "-f", "null", "-"}).err;
}

// What a failed run must leave: the folder as it was, the input unchanged.
void expect_untouched(const test::ScratchFolder& folder, const std::vector<std::string>& entries,
                      const std::filesystem::path& input, const std::string& input_bytes) {
  // The listing catches leftover temporaries, outputs and reports by name. It says nothing about
  // contents, which is why the input's bytes are compared separately.
  EXPECT_EQ(folder.entries(), entries);
  EXPECT_EQ(test::read_file(input), input_bytes);
}

// Ends with the brackets that close the notes array and the whole report, so it has to be the last
// piece of an expected report.
constexpr const char* notes =
    R"(["Removed frame count covers decoded pictures only; undecodable or missing pictures cannot be counted exactly.",)"
    R"("Times use the corrected source timeline, excluding invalid timestamp jumps.",)"
    R"("LATM AAC is repackaged as ADTS without audio re-encoding. Audio packets outside the retained video intervals are removed and counted per stream.",)"
    R"("DVB Teletext is retained and checked for packet structure, exact payload preservation and timing against the video clock. When no Teletext decoder is available, page rendering is not validated and full_decode_validated is false. Video and audio always receive complete decoding validation.",)"
    R"("Unidentified and non-media broadcast streams are omitted and listed with output_index -1."]})";

// Nothing is damaged here, so all 48 pictures must survive with identical packets. Audio may lose
// packets at the two ends, and its counts are therefore measured from the files instead of being
// written down as constants.
TEST(RecordingRepair, CleanRecordingIsCopiedBitForBit) {
  test::ScratchFolder folder;
  const auto input = make_recording(folder, "clean", broadcast_clip(), false);
  const auto output = folder / "fixed.ts";
  const Repair run = repair(input, output);
  ASSERT_EQ(status_and_error(run), "PASSED");

  // Audio before the first picture and after the last one's end is removed.
  const auto source_audio = test::probe_packet_hashes(input, 1);
  const auto output_audio = test::probe_packet_hashes(output, 1);
  // The reported count is tied to both files: it must equal the packets in the output, and
  // together with the removed count it must add up to the packets in the source.
  const std::uint64_t kept_audio = run.json["streams"][1]["retained_packets"].integer();
  ASSERT_EQ(kept_audio, output_audio.size());
  ASSERT_EQ(kept_audio + run.json["streams"][1]["removed_packets"].integer(), source_audio.size());
  const std::string report_path = output.string() + ".recovery.json";
  // The report is compared as one string, so key order, spacing and number formatting are pinned
  // as well as the values. Adding or moving a field in the report means changing this text.
  const std::string expected =
      R"({"schema":"zavodovidod-recovery-v1","status":"PASSED","full_decode_validated":true,)"
      R"("video_audio_full_decode_validated":true,"video_reencoded":false,"audio_reencoded":false,)"
      R"("retained_video_frames":48,"removed_decoded_frames":0,"removed_video_packets":0,"lost_duration_us":0,)"
      R"("bad_audio_packets":0,"bad_teletext_packets":0,"timestamp_discontinuities":0,"report_path":")" +
      report_path + R"(","removed_ranges":[],"streams":[)"
      R"({"source_index":0,"output_index":0,"retained_packets":48,"removed_packets":0,"validation_method":"full_decode"},)"
      R"({"source_index":1,"output_index":1,"retained_packets":)" +
      std::to_string(kept_audio) + R"(,"removed_packets":)" + std::to_string(source_audio.size() - kept_audio) +
      R"(,"validation_method":"full_decode"}],"video_recovery_method":"original encoded video packets","notes":)" +
      notes;
  EXPECT_EQ(run.report, expected);
  // The report file carries one newline more than the returned string.
  EXPECT_EQ(test::read_file(report_path), run.report + "\n");
  EXPECT_EQ(run.phases, (std::vector<std::string>{"Inspecting recording", "Scanning frames and audio for damage",
                                                  "Copying verified sections", "Validating recovered recording",
                                                  "Recovery completed and fully decoded"}));

  EXPECT_EQ(test::probe_packet_hashes(output, 0), test::probe_packet_hashes(input, 0));
  // Removed audio lies at the ends, so the kept packets must be one unbroken run of the source.
  // The first kept hash gives the place where the run starts, and the rest is compared from there.
  const auto audio_start = std::find(source_audio.begin(), source_audio.end(), output_audio.front());
  ASSERT_NE(audio_start, source_audio.end());
  EXPECT_TRUE(std::equal(output_audio.begin(), output_audio.end(), audio_start));
  EXPECT_EQ(test::probe_decoded_frame_count(output), 48);
  // Transport stream times tick at 90 kHz, so 90000 places the earliest picture exactly one second
  // into the output.
  EXPECT_EQ(test::probe_sorted_video_values(output, "packet=pts").front(), 90000);
  EXPECT_EQ(decode_errors(output), "");
  EXPECT_EQ(folder.entries(), (std::vector<std::string>{"clean.ts", "fixed.ts", "fixed.ts.recovery.json"}));
}

// The removed spans as "start-end" in ms of the corrected timeline.
std::string removed_ranges(const test::JsonValue& report) {
  // Report times are in microseconds: 480000 to 960000 becomes "480-960", and several ranges are
  // joined with commas. No removed range gives an empty string.
  std::string text;
  for (const auto& range : report["removed_ranges"].items) {
    if (!text.empty()) text += ',';
    text += std::to_string(range["start_us"].integer() / 1000) + "-" + std::to_string(range["end_us"].integer() / 1000);
  }
  return text;
}

// Every row damages a fresh copy of the same undamaged recording, so the rows do not build on each
// other.
TEST(RecordingRepair, EachDamageIsCutOutAndTheRestDecodesCleanly) {
  test::ScratchFolder folder;
  const auto recording = make_recording(folder, "source");
  using test::TsDamage;
  // After the kind of damage come the stream index and the PES counted from zero in decode order.
  // A section has 12 pictures, so PES 13, 17 and 22 fall in the second section, 480-960 ms, 25
  // falls in the third, and 36 opens the fourth. The continuity error at 24, the third section's
  // IDR picture, is expected to cost the second section as well, hence 480-1440.
  const struct {
    const char* name;
    test::TsDamageSpec damage;
    const char* removed;  // empty: any non-empty list
  } cases[] = {
      // Sections after the cut start with B pictures decoded before their
      // I picture's time: their decoding times must move with their pts.
      {"cut video packets in the middle", {TsDamage::cut_packets, 0, 13, 1, 2}, "480-960"},
      {"video zero run", {TsDamage::zero_run, 0, 25, 1, 1, 376}, "960-1440"},
      {"video continuity error", {TsDamage::continuity_error, 0, 13, 1}, "480-960"},
      {"lost video PES start", {TsDamage::lost_pes_start, 0, 17, 0}, "480-960"},
      {"continuity error in an IDR PES", {TsDamage::continuity_error, 0, 24, 1}, "480-1440"},
      {"flipped video payload", {TsDamage::payload_flips, 0, 22, 0, 40}, "480-960"},
      {"flipped last IDR payload", {TsDamage::payload_flips, 0, 36, 1, 40}, "1440-1920"},
      {"audio continuity error", {TsDamage::continuity_error, 1, 20, 1}, ""},
      {"teletext units broken", {TsDamage::payload_flips, 2, 3, 0, 40}, ""},
  };
  // The output name is reused from row to row, so each pass has to end by deleting the output and
  // its report.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto damaged = folder / "damaged.ts";
    test::damage_transport_stream(recording, damaged, {c.damage});
    const std::string damaged_bytes = test::read_file(damaged);
    const auto output = folder / "fixed.ts";
    const Repair run = repair(damaged, output);
    ASSERT_EQ(status_and_error(run), "PASSED");
    if (*c.removed != '\0') {
      EXPECT_EQ(removed_ranges(run.json), c.removed);
    } else {
      EXPECT_FALSE(run.json["removed_ranges"].items.empty());
    }
    EXPECT_EQ(decode_errors(output), "");
    // Counts decoded pictures and not packets, so a kept packet that yields no picture would show
    // up as a difference from the report.
    EXPECT_EQ(test::probe_decoded_frame_count(output), run.json["retained_video_frames"].integer());
    // A lost PES start takes its picture's packet with it.
    EXPECT_EQ(run.json["retained_video_frames"].integer() + run.json["removed_video_packets"].integer(),
              static_cast<std::int64_t>(test::probe_packet_hashes(damaged, 0).size()));
    // The repair reads the damaged file and must leave it byte for byte as it was.
    EXPECT_EQ(test::read_file(damaged), damaged_bytes);
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"damaged.ts", "fixed.ts", "fixed.ts.recovery.json", "source.ts"}));
    // An existing output or report makes the repair refuse to start, so leaving either behind
    // would fail the next row.
    std::filesystem::remove(output);
    std::filesystem::remove(output.string() + ".recovery.json");
  }
}

// The audio payloads of a transport stream's stream `index`, in file order.
std::vector<std::vector<std::uint8_t>> audio_payloads(const std::filesystem::path& path, int index) {
  auto input = staging::recovery::open_recording(path, false);
  std::vector<std::vector<std::uint8_t>> payloads;
  ffmpeg::PacketHandle packet(av_packet_alloc());
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    // The bytes are copied out because the packet's buffer is given back by the unref below.
    if (packet->stream_index == index) payloads.emplace_back(packet->data, packet->data + packet->size);
    // Runs for packets of other streams too, since av_read_frame hands over a new reference each
    // time and the old one would leak.
    av_packet_unref(packet.get());
  }
  return payloads;
}

// The wrapping changes from LATM to ADTS, so packet hashes cannot match. Both sides are stripped
// down to the raw AAC frames and those are compared, which would expose any re-encoding.
TEST(RecordingRepair, LatmAudioBecomesAdtsAroundTheSameRawFrames) {
  test::ScratchFolder folder;
  test::ClipOptions options = broadcast_clip();
  options.aac_latm = true;
  const auto input = make_recording(folder, "latm", options);
  const auto output = folder / "fixed.ts";
  const Repair run = repair(input, output);
  ASSERT_EQ(status_and_error(run), "PASSED");
  EXPECT_EQ(test::probe_streams(output)[1].codec_name, "aac");

  payload::LatmAac latm;
  std::vector<std::vector<std::uint8_t>> raw;
  // One parser object takes the packets in file order, because a LATM frame may rely on the
  // configuration sent with an earlier one.
  for (const auto& packet : audio_payloads(input, 1)) raw.push_back(latm.parse(packet));
  const auto written = audio_payloads(output, 1);
  ASSERT_FALSE(written.empty());
  std::vector<std::vector<std::uint8_t>> unwrapped;
  for (const auto& frame : written) {
    // An ADTS header without a checksum is 7 bytes long, so a longer packet is needed for any raw
    // frame to remain after it.
    ASSERT_GT(frame.size(), 7u);
    EXPECT_EQ(frame[0], 0xFF);
    // The mask leaves out the MPEG version bit (0x08) and the checksum-absent bit (0x01), so 0xF1
    // and 0xF9 both pass. A header with a checksum would pass here too, but its two extra bytes
    // would then make the raw frames differ below.
    EXPECT_EQ(frame[1] & 0xF6, 0xF0);  // ADTS sync, layer 0
    unwrapped.emplace_back(frame.begin() + 7, frame.end());
  }
  const auto first = std::find(raw.begin(), raw.end(), unwrapped.front());
  ASSERT_NE(first, raw.end());
  // Audio may be missing at the front and at the end. The size check keeps the three-iterator
  // std::equal from reading beyond the source list.
  ASSERT_LE(unwrapped.size(), static_cast<std::size_t>(raw.end() - first));
  EXPECT_TRUE(std::equal(unwrapped.begin(), unwrapped.end(), first));
}

// Repairs the same recording twice, with the teletext decoder available and then hidden. Both runs
// must pass and keep the same kind of teletext run; what differs is the validation claimed in the
// report and the closing phase.
TEST(RecordingRepair, TeletextIsDecodedWhereADecoderExistsAndAuditedEitherWay) {
  test::ScratchFolder folder;
  const auto input = make_recording(folder, "teletext");
  for (const bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "no teletext decoder" : "teletext decoder");
    // The object hides the decoder for as long as it lives. Holding it in an optional lets one
    // loop body serve both passes, and it is gone again at the end of the hidden pass.
    std::optional<staging::recovery::ScopedHiddenTeletextDecoder> seam;
    if (hidden) seam.emplace();
    const auto output = folder / (hidden ? "hidden.ts" : "decoded.ts");
    const Repair run = repair(input, output);
    ASSERT_EQ(status_and_error(run), "PASSED");
    // PASSED and fully decoded are separate claims: without a decoder the status stays PASSED
    // while this flag turns false.
    EXPECT_EQ(run.json["full_decode_validated"].boolean, !hidden);
    EXPECT_EQ(run.json["streams"][2]["validation_method"].text,
              hidden ? "dvb_teletext_structure_payload_and_timing" : "full_decode_and_dvb_teletext_preservation");
    EXPECT_EQ(run.json["streams"][0]["validation_method"].text, "full_decode");
    EXPECT_EQ(run.phases.back(), hidden ? "Recovery validated; Teletext payloads and timing preserved"
                                        : "Recovery completed and fully decoded");
    // Teletext before the first picture is removed; the rest is the source's.
    const auto source = test::probe_packet_hashes(input, 2);
    const auto kept = test::probe_packet_hashes(output, 2);
    ASSERT_FALSE(kept.empty());
    const auto first = std::find(source.begin(), source.end(), kept.front());
    // Also catches a first kept packet that is not in the source at all: the distance is then 0,
    // and `kept` is known not to be empty.
    ASSERT_LE(kept.size(), static_cast<std::size_t>(source.end() - first));
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), first));
  }
}

// What the writer would hand the validation for `path` as it stands: the
// teletext audits and the first video time.
struct Audited {
  // Indexed by stream number, with entries for the video and audio streams left as they were
  // created.
  std::vector<staging::recovery::TeletextAudit> teletext;
  // Holds the sentinel until a video packet has been seen, then a time in 90 kHz ticks.
  std::int64_t first_video_90k = staging::recovery::unset_time;
  std::uint64_t video_packets = 0;
};

Audited audit_file(const std::filesystem::path& path) {
  auto input = staging::recovery::open_recording(path, true);
  Audited audited;
  // One entry per stream, so a packet's stream_index can be used directly without a lookup table.
  audited.teletext.resize(input->nb_streams);
  ffmpeg::PacketHandle packet(av_packet_alloc());
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    const AVStream* stream = input->streams[packet->stream_index];
    const AVRational base = stream->time_base;
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      ++audited.video_packets;
      // Takes the first video packet in file order, which is decode order, and not the smallest
      // time in the file. Later packets no longer match the sentinel and leave the value alone.
      if (audited.first_video_90k == staging::recovery::unset_time)
        audited.first_video_90k = av_rescale_q(packet->pts, base, {1, 90000});
    } else if (stream->codecpar->codec_id == AV_CODEC_ID_DVB_TELETEXT) {
      staging::recovery::TeletextAudit& audit = audited.teletext[static_cast<std::size_t>(packet->stream_index)];
      staging::recovery::valid_teletext(packet.get(), audit.data_identifier);
      // Times are brought to 90 kHz ticks, the unit of the first video time, so that teletext can
      // be placed relative to the video.
      audit.add({packet->data, static_cast<std::size_t>(packet->size)}, av_rescale_q(packet->pts, base, {1, 90000}),
                av_rescale_q(packet->dts, base, {1, 90000}));
    }
    av_packet_unref(packet.get());
  }
  return audited;
}

// `source` with PES `second` of stream `stream` given the time stamps of the
// PES before it, written byte by byte as a muxer would refuse to write it.
std::filesystem::path with_repeated_pes_times(const test::ScratchFolder& folder, const std::filesystem::path& source,
                                              int stream, int second, const std::string& name) {
  // ffprobe prints the stream's id, which in a transport stream is its PID, in hexadecimal such as
  // 0x101. Base 16 makes std::stoi accept the 0x prefix.
  const int pid = std::stoi(test::run_ffprobe({"-v", "error", "-select_streams", std::to_string(stream), "-show_entries",
                                               "stream=id", "-of", "csv=p=0", source.string()}),
                            nullptr, 16);
  std::vector<std::uint8_t> bytes = test::read_file_bytes(source);
  // Filled from the PES numbered `second` - 1 and written over the one after it. PES are counted
  // from zero, so with `second` 5 the stamps of PES 4 go into PES 5; with 0 nothing is ever stored
  // and the copy is unchanged.
  std::vector<std::uint8_t> times;
  int pes = -1;
  // Walks whole 188-byte transport packets from the start of the file, so the file must begin on a
  // packet border. A shorter piece at the end is skipped.
  for (std::size_t at = 0; at + 188 <= bytes.size(); at += 188) {
    std::uint8_t* packet = bytes.data() + at;
    // The PID is 13 bits: the low five of byte 1 and all of byte 2. Bit 0x40 marks a packet in
    // which a PES begins, the place where the time stamps are; continuation packets are passed
    // over.
    if ((((packet[1] & 0x1F) << 8) | packet[2]) != pid || (packet[1] & 0x40) == 0) continue;
    std::size_t start = 4;
    // Bit 0x20 announces an adaptation field before the payload. Its length byte does not count
    // itself, so a length of 7 puts the PES header at 4 + 1 + 7 = 12.
    if ((packet[3] & 0x20) != 0) start += 1 + packet[4];
    std::uint8_t* header = packet + start;  // 00 00 01 id, length, flags, header length, PTS (and DTS)
    // Each stamp takes 5 bytes from offset 9 on. Both top flag bits set means PTS followed by DTS,
    // 10 bytes; otherwise 5 are taken for a PTS alone.
    const std::size_t count = (header[7] & 0xC0) == 0xC0 ? 10 : 5;
    if (++pes == second - 1) times.assign(header + 9, header + 9 + count);
    // The number of bytes written is that of the earlier PES, so the two must carry the same set
    // of stamps or the copy would run into the payload.
    if (pes == second) std::copy(times.begin(), times.end(), header + 9);
  }
  const auto path = folder / name;
  test::write_file_bytes(path, bytes);
  return path;
}

// Each file plays both parts, the finished output and the writer's own record of it, so the
// unchanged row passes by construction. The other rows alter one side and name the error that the
// difference must raise.
TEST(RecoveryValidation, ComparesStreamsTeletextAndDecodingTimes) {
  test::ScratchFolder folder;
  const auto recording = make_recording(folder, "written");
  // Two neighbouring packets end up with one decoding time in each copy. The last two rows of the
  // table show that this is an error for audio and accepted for teletext.
  const auto audio_repeat = with_repeated_pes_times(folder, recording, 1, 5, "audio-repeat.ts");
  const auto teletext_repeat = with_repeated_pes_times(folder, recording, 2, 5, "teletext-repeat.ts");
  const struct {
    const char* name;
    std::filesystem::path file;
    std::function<void(AVStream&)> change_written;  // on the writer's teletext stream
    // Added to the audited first video time. With -1 the video seems to start one 90 kHz tick
    // earlier, which makes the teletext one tick later relative to it, and even that must be
    // noticed.
    std::int64_t first_video_shift;
    const char* error;  // empty: passes
  } cases[] = {
      {"unchanged", recording, {}, 0, ""},
      {"teletext language", recording,
       [](AVStream& s) { av_dict_set(&s.metadata, "language", "fra", 0); }, 0,
       "Recovery output changed the DVB Teletext languages"},
      {"teletext language only on one side", recording,
       [](AVStream& s) { av_dict_set(&s.metadata, "language", nullptr, 0); }, 0,
       "Recovery output changed the DVB Teletext languages"},
      {"teletext descriptor", recording, [](AVStream& s) { s.codecpar->extradata[1] ^= 1; }, 0,
       "Recovery output changed the DVB Teletext page descriptors"},
      {"teletext one tick later against the video", recording, {}, -1,
       "Recovery output changed retained DVB Teletext payloads or timing"},
      {"two audio packets with one decoding time", audio_repeat, {}, 0,
       "Repaired output has non-increasing decoding timestamps"},
      {"two teletext packets with one decoding time", teletext_repeat, {}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = staging::recovery::open_recording(c.file, true);
    // Stream 2 is the teletext stream. The change touches the opened context in memory and not the
    // file, so the files can be shared between rows.
    if (c.change_written) c.change_written(*written->streams[2]);
    Audited audited = audit_file(c.file);
    const copy::ExportProgress none;
    copy::ExportProgressReporter progress(none);
    // Both outcomes check the expected text: a pass in a row with an error fails on the comparison
    // with "", and a throw in the unchanged row fails in the handler.
    try {
      const staging::recovery::RecoveryValidation result =
          staging::recovery::validate_output(c.file, audited.video_packets, written.get(), audited.teletext,
                                             audited.first_video_90k + c.first_video_shift, progress, {});
      EXPECT_STREQ("", c.error);
      EXPECT_EQ(result.validation_methods,
                (std::vector<std::string>{"full_decode", "full_decode", "full_decode_and_dvb_teletext_preservation"}));
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.error);
    }
  }
  // Every picture decoded, one more expected: nothing to name.
  auto written = staging::recovery::open_recording(recording, true);
  Audited audited = audit_file(recording);
  const copy::ExportProgress none;
  copy::ExportProgressReporter progress(none);
  try {
    // The file has 48 pictures and 49 are announced. As no picture's time is absent, the list
    // after "missing PTS:" stays empty while the count alone causes the failure.
    staging::recovery::validate_output(recording, audited.video_packets + 1, written.get(), audited.teletext,
                                       audited.first_video_90k, progress, {});
    ADD_FAILURE() << "passed";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "Repaired video frame count does not match the audited retained sections (expected 49, decoded 48; "
              "missing PTS:)");
  }
}

TEST(RecoveryValidation, MissingPictureListStopsNearThreeHundredCharacters) {
  std::set<std::int64_t> missing;
  // Each entry is a space and seven digits, 8 characters, so all 100 would need 800. After 37
  // entries the list has 296 characters, still below 300, and the 38th brings it to 304.
  for (std::int64_t pts = 1000000; pts < 1000100; ++pts) missing.insert(pts);
  const std::string text = staging::recovery::frame_count_mismatch_text(100, 0, missing);
  const std::string head = "Repaired video frame count does not match the audited retained sections (expected 100, "
                           "decoded 0; missing PTS:";
  // Stops the test on a different beginning, since the cut by head.size() below counts on it.
  ASSERT_EQ(text.substr(0, head.size()), head);
  // Drops the closing parenthesis as well, leaving just the entries, each with its leading space.
  const std::string list = text.substr(head.size(), text.size() - head.size() - 1);
  EXPECT_EQ(text.back(), ')');
  // Eight characters an entry: the one that passes 300 is the last.
  EXPECT_EQ(list.size(), 304u);
  EXPECT_EQ(list.substr(0, 16), " 1000000 1000001");
}

TEST(RecordingRepair, OpenGopAfterACutIsRebuiltWithTheH264Encoder) {
  test::ScratchFolder folder;
  for (const bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "MBAFF" : "progressive");
    test::ClipOptions options = broadcast_clip();
    options.closed_gop = false;
    // Top field first must survive the rebuild: the check below expects one 'T' per picture, and
    // 'P' for progressive.
    if (interlaced) options.fields = test::ClipOptions::Fields::top_first;
    const auto source = make_recording(folder, "open", options, false);
    const auto damaged = folder / "damaged.ts";
    // P21, the damaged section's last reference picture: it leaves the
    // decoder while the next section's first (delivered) packet is sent.
    test::damage_transport_stream(source, damaged, {{test::TsDamage::payload_flips, 0, 19, 0, 40}});
    const auto output = folder / "rebuilt.ts";
    const Repair run = repair(damaged, output);
    ASSERT_EQ(status_and_error(run), "PASSED");
    EXPECT_TRUE(run.json["video_reencoded"].boolean);
    EXPECT_EQ(run.json["video_recovery_method"].text, "H.264 CRF 18 rebuild of retained video for open-GOP recovery");
    // Reads as "the rebuild phase was reported": the search must not come back with the end
    // iterator.
    EXPECT_EQ(std::find(run.phases.begin(), run.phases.end(), "Rebuilding video and preserving audio") ==
                  run.phases.end(),
              false);
    // Decode order I0 P3 B1 B2 ... I12 B10 B11 ...: the damaged section holds
    // pictures 10 ... 21, the next one's leading pictures 22 and 23 go with
    // it, and the rest is rebuilt.
    ASSERT_EQ(run.json["retained_video_frames"].integer(), 34);
    EXPECT_EQ(test::probe_decoded_frame_count(output), 34);
    EXPECT_EQ(decode_errors(output), "");
    // Pictures 0 to 9 keep their place, and 24 to 47 follow from output position 10: 10 + 24 = 34
    // pictures. Rebuilt pictures cannot match bit for bit, so likeness is measured, and a wrong
    // offset would compare different pictures.
    EXPECT_GE(test::psnr_against_source(output, source, 0, 10, 0), 35.0);
    EXPECT_GE(test::psnr_against_source(output, source, 24, 48, 10), 35.0);
    const std::string fields = test::probe_picture_fields(output);
    EXPECT_EQ(fields, std::string(34, interlaced ? 'T' : 'P'));
    std::filesystem::remove(output);
    std::filesystem::remove(output.string() + ".recovery.json");
  }
}

// Both inputs need a rebuild that the repair does not offer. The run must end with a plain reason
// and leave no half-made output.
TEST(RecordingRepair, RefusesRebuildsItCannotMake) {
  test::ScratchFolder folder;
  test::ClipOptions hevc = broadcast_clip();
  hevc.video = test::VideoCodec::hevc;
  hevc.closed_gop = false;
  const auto hevc_source = make_recording(folder, "hevc", hevc, false);
  // The same cut as in the damage table. There closed GOPs let the remaining sections be copied,
  // whereas here the open GOP after the cut asks for a rebuild.
  test::damage_transport_stream(hevc_source, folder / "hevc-damaged.ts", {{test::TsDamage::cut_packets, 0, 13, 1, 2}});
  // A recorder that crossed a programme change to a smaller picture: the
  // jump removes the sections around it, and the open GOP after them is
  // rebuilt until its pictures change size.
  test::ClipOptions small = broadcast_clip();
  small.closed_gop = false;
  const auto first = make_recording(folder, "first", small, false);
  // The first part is already written at 320x240, so shrinking the shared options from here on
  // affects the second part alone.
  small.width = 160;
  small.height = 120;
  const auto second = make_recording(folder, "second", small, false);
  test::join_transport_streams(first, second, folder / "joined.ts");
  const struct {
    const char* name;
    std::filesystem::path input;
    const char* error;
  } cases[] = {
      {"HEVC open GOP after a cut", folder / "hevc-damaged.ts",
       "This HEVC recording needs video rebuilding at an open-GOP join; recovery currently rebuilds H.264 only"},
      {"picture size change in rebuilt video", folder / "joined.ts",
       "Recovery cannot re-encode changing video dimensions or pixel formats"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken just before the run, when all inputs exist. Since a failed run must leave no output,
    // both rows can use the same output name.
    const auto entries = folder.entries();
    const std::string bytes = test::read_file(c.input);
    const Repair run = repair(c.input, folder / "out.ts");
    EXPECT_EQ(status_and_error(run), std::string("FAILED: ") + c.error);
    expect_untouched(folder, entries, c.input, bytes);
  }
}

// Covers refusals caused by the paths, the kind of input, its streams or an early cancel. Existing
// files that could be hit by mistake are set up first, and all must still be there afterwards.
TEST(RecordingRepair, RefusesBeforeReadingWhatItMustNotTouch) {
  test::ScratchFolder folder;
  const auto input = make_recording(folder, "rec", broadcast_clip(24), false);
  test::make_test_clip(folder / "clip.mkv", broadcast_clip(12));
  test::ClipOptions mpeg2 = broadcast_clip(12);
  mpeg2.video = test::VideoCodec::mpeg2;
  test::make_test_clip(folder / "mpeg2.ts", mpeg2);
  // Maps the same video twice without re-encoding, giving a valid transport stream whose one
  // unusual feature is its second video stream.
  ASSERT_EQ(test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", input.string(), "-i", input.string(), "-map",
                               "0:v", "-map", "1:v", "-c", "copy", (folder / "two.ts").string()})
                .exit_code,
            0);
  folder.write("taken.ts", "mine");
  folder.write("reported.ts.recovery.json", "{}");
  // A second name for the same file data: writing to it would destroy the input although the paths
  // differ.
  std::filesystem::create_hard_link(input, folder / "link.ts");
  std::filesystem::create_directory(folder / "folder.ts");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A repair
  // that opened it that way would hang instead of reporting a failure.
  ASSERT_EQ(::mkfifo((folder / "fifo.ts").c_str(), 0600), 0);
  // The file is empty, so it is its existence that requests the cancel.
  folder.write("cancel", "");
  const std::string choose = "Choose a new output filename; recovery never overwrites an existing file";
  const std::string needs_ts =
      "Recovery currently requires a .ts output to preserve broadcast audio format changes and subtitles";
  // The REC.ts row expects a refusal even where the file system tells letter case apart and no
  // such file exists. /dev/zero never ends, so reading it to the end would not finish. "*" is used
  // where the exact wording is not pinned.
  const struct {
    const char* name;
    std::filesystem::path input, output;
    std::string error;  // "*": any failure
    std::filesystem::path cancel = {};
  } cases[] = {
      {"existing output", input, folder / "taken.ts", choose},
      {"the input in other letter case", input, folder / "REC.ts", choose},
      {"the input through another folder name", input, folder / "folder.ts" / ".." / "rec.ts", choose},
      {"the input through a hard link", input, folder / "link.ts", choose},
      {"existing report", input, folder / "reported.ts", "Recovery report already exists; choose a new output filename"},
      {"M2TS output", input, folder / "out.m2ts", needs_ts},
      {"output without extension", input, folder / "out", needs_ts},
      {"missing input", folder / "missing.ts", folder / "out.ts", "No such file or directory"},
      {"folder as input", folder / "folder.ts", folder / "out.ts", "*"},
      {"FIFO as input", folder / "fifo.ts", folder / "out.ts", "*"},
      {"device as input", "/dev/zero", folder / "out.ts", "*"},
      {"not a transport stream", folder / "clip.mkv", folder / "out.ts",
       "Damaged-recording recovery currently supports MPEG transport stream input"},
      {"two video streams", folder / "two.ts", folder / "out.ts", "Recovery requires a recording with one video stream"},
      {"MPEG-2 video", folder / "mpeg2.ts", folder / "out.ts",
       "Recovery currently supports H.264 and HEVC transport recordings"},
      {"output folder missing", input, folder / "none" / "out.ts", "*"},
      {"cancelled before the start", input, folder / "out.ts", "Recovery cancelled", folder / "cancel"},
  };
  const std::string input_bytes = test::read_file(input);
  const auto entries = folder.entries();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Repair run = repair(c.input, c.output, {}, c.cancel);
    ASSERT_EQ(run.json["status"].text, "FAILED");
    // A failed report has these three keys and no counts or stream list, so readers must look at
    // the status before using other fields.
    EXPECT_EQ(run.json.keys(), (std::vector<std::string>{"schema", "status", "error"}));
    if (c.error == "*") {
      EXPECT_FALSE(run.json["error"].text.empty());
    } else {
      EXPECT_EQ(run.json["error"].text, c.error);
    }
    expect_untouched(folder, entries, input, input_bytes);
    // The folder listing would not reveal an overwritten file that kept its name, so the content
    // is compared too.
    EXPECT_EQ(test::read_file(folder / "taken.ts"), "mine");
  }
  // An upper-case extension is a transport stream too, and any bytes of a
  // name reach the report as valid JSON.
  for (const std::string name : {"UPPER.TS", "q\"uo\\te\x01.ts"}) {
    SCOPED_TRACE(name);
    const Repair run = repair(input, folder / name);
    ASSERT_EQ(status_and_error(run), "PASSED");
    // The second name holds a quote, a backslash and a control character. Comparing after parsing
    // shows that the escaping in the report gives back the exact name.
    EXPECT_EQ(run.json["report_path"].text, (folder / name).string() + ".recovery.json");
    EXPECT_TRUE(std::filesystem::exists(run.json["report_path"].text));
  }
}

// Runs the repair in a child process (so a file-size limit stays there),
// calling `on_progress` with each phase; the report it returned.
std::string repair_in_child(const std::filesystem::path& input, const std::filesystem::path& output,
                            const std::function<void(const char*)>& on_progress,
                            const std::filesystem::path& cancel_file = {}, rlim_t file_size_limit = RLIM_INFINITY) {
  // Carries the report back, because memory the child changes after the fork is not seen by the
  // parent.
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) throw std::runtime_error("pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    // Writing beyond the size limit raises SIGXFSZ, which ends a process by default. Ignored, it
    // lets the write fail with an error that the repair can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // Set inside the child because a lowered hard limit generally cannot be raised again. It
    // applies to files and not to the pipe, so the report still gets through.
    const rlimit limit{file_size_limit, file_size_limit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string report = to_json(staging::recover_zavodovidod(
        input, output, [&](const char* phase, double) { on_progress(phase); }, cancel_file));
    // The child leaves through _exit right after this, with status 0 if the whole report was
    // written, so it never returns into its copy of the test run.
    const ssize_t written = ::write(pipe_ends[1], report.data(), report.size());
    ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  // The parent has closed its own write end by now. Otherwise the read loop would never see the
  // end of the data, even after the child is gone.
  std::string report;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<std::size_t>(got));
  ::close(pipe_ends[0]);
  EXPECT_EQ(test::wait_for_exit(child), 0);
  return report;
}

// Each row lets one fault strike at a chosen phase of a real run. Forking per row also gives each
// run fresh copies of the callbacks and keeps the size limit out of the test process.
TEST(RecordingRepair, FaultsDuringTheRunLeaveEveryPathAsItWas) {
  test::ScratchFolder folder;
  // Enough packets that every pass probes the cancel file on its way.
  const auto input = make_recording(folder, "rec", broadcast_clip(120));
  const auto output = folder / "out.ts";
  const auto report_path = folder / "out.ts.recovery.json";
  const auto cancel = folder / "cancel";
  const std::string input_bytes = test::read_file(input);
  const auto entries = folder.entries();
  const std::string appeared = "Destination appeared during recovery; original files preserved";
  // Builds a progress callback that runs `act` the first time the wanted phase is reported.
  // Progress repeats within a phase, so the `done` flag, kept inside the mutable lambda, stops it
  // from acting again.
  const auto at = [](const char* wanted, std::function<void()> act) {
    return [wanted, act, done = false](const char* phase) mutable {
      if (!done && std::strcmp(phase, wanted) == 0) {
        done = true;
        act();
      }
    };
  };
  // Writes a recognisable text, so a later check can tell that a file made by someone else during
  // the run was neither replaced nor deleted.
  const auto create = [](std::filesystem::path path) { return [path] { std::ofstream(path) << "appeared"; }; };
  const struct {
    const char* name;
    std::function<void(const char*)> on_progress;
    std::string error;  // "write": either write failure text
    // Bytes per file the child may write; rows that do not set it run without a limit.
    rlim_t limit = RLIM_INFINITY;
    // The file the fault itself creates at a destination. It must survive the failed run, and is
    // removed by the test before the folder is compared.
    std::filesystem::path appears = {};
  } cases[] = {
      {"file-size limit while writing", [](const char*) {}, "write", 60000},
      {"cancelled while inspecting", at("Inspecting recording", create(cancel)), "Recovery cancelled"},
      {"cancelled while scanning", at("Scanning frames and audio for damage", create(cancel)), "Recovery cancelled"},
      {"cancelled while copying", at("Copying verified sections", create(cancel)), "Recovery cancelled"},
      {"cancelled while validating", at("Validating recovered recording", create(cancel)), "Recovery cancelled"},
      {"output created while validating", at("Validating recovered recording", create(output)), appeared,
       RLIM_INFINITY, output},
      {"report created while validating", at("Validating recovered recording", create(report_path)), appeared,
       RLIM_INFINITY, report_path},
      {"input touched while copying",
       at("Copying verified sections",
          [&] {
            // Leaves the access time alone and sets the modification time to second 1000000000.
            // The bytes stay the same, so the repair has to notice the change from the file's
            // attributes.
            const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
            ::utimensat(AT_FDCWD, input.c_str(), times, 0);
          }),
       "source changed during export"},
  };
  // Where the file system has no unnamed files the temporaries have names of
  // their own: those must go too.
  platform::simulate_file_system_limits({.no_unnamed_files = true});
  // The simulated file system limit was set before the forks, so each child inherits it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = test::parse_json_or_throw(repair_in_child(input, output, c.on_progress, cancel, c.limit));
    ASSERT_EQ(parsed["status"].text, "FAILED");
    if (c.error == "write") {
      // Buffered data may hit the limit during a write or when the file is finished, so either
      // text is accepted.
      EXPECT_TRUE(parsed["error"].text == "Recovery output write failed" ||
                  parsed["error"].text == "Recovery output finalisation failed")
          << parsed["error"].text;
    } else {
      EXPECT_EQ(parsed["error"].text, c.error);
    }
    if (!c.appears.empty()) {
      EXPECT_EQ(test::read_file(c.appears), "appeared");
      std::filesystem::remove(c.appears);
    }
    // Must go before the listing is compared, and also before the next row, which would otherwise
    // be cancelled at its start. Removing a file that is not there does no harm.
    std::filesystem::remove(cancel);
    expect_untouched(folder, entries, input, input_bytes);
  }
  // A name long enough that its temporaries' names must be shortened.
  const auto long_output = folder / (std::string(230, 'a') + ".ts");
  // The output name has 233 characters and its report 247, close to the usual limit of 255 for one
  // name, so a temporary name has little room for additions. This run is in the test process
  // itself.
  const Repair run = repair(input, long_output);
  // Lifts the simulated limit right after the last run that needs it, since it would otherwise
  // stay in force for later tests in this process.
  platform::simulate_file_system_limits({});
  EXPECT_EQ(status_and_error(run), "PASSED");
  // The two new entries are the output and its report; a forgotten temporary would make it three.
  EXPECT_EQ(folder.entries().size(), entries.size() + 2);
}

}  // namespace
}  // namespace veltrane::media::recovery
