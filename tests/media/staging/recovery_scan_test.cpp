/*
 * Checks that a recovery scan blames a known fault on the right sections of a broadcast recording.
 * The scan tests build a synthetic transport stream with video, audio and teletext, usually damage
 * or edit a copy, and send it through inspection and then the scan, which fills a store of packet
 * records. Results come back as one digit per video section, plus counters, epochs and records to
 * compare with values worked out by hand. Separate tests drive the decoder and the inspection
 * alone. Packet indices in the cases depend on the 12-picture sections, so a new clip shape means
 * deriving them again.
 */
#include "media/staging/recovery_scan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "media/foundation/ffmpeg/local_file.h"
#include "media/staging/recovery_decoders.h"
#include "media/staging/recovery_streams.h"
#include "media/staging/recovery_records.h"
#include "tests/support/broadcast_streams.h"
#include "tests/support/media_copy.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace veltrane::media::recovery {
namespace {

// H.264 in closed GOPs of 12 with B pictures (decode order of a GOP:
// I0 P3 B1 B2 P6 B4 B5 P9 B7 B8 P11 B10, so packet k of the video belongs to
// section k / 12), AAC, and one DVB teletext stream.
constexpr int gop = 12;

// The default 48 frames make four full sections of 12, hence four-digit results such as "0100" in
// the scan tests. Tests that count sections pass multiples of 12, because a remainder would leave
// a short last section.
test::ClipOptions broadcast_clip(int frames = 48) {
  test::ClipOptions options;
  options.video = test::VideoCodec::h264;
  options.width = 320;
  options.height = 240;
  options.frames = frames;
  options.gop = gop;
  options.b_frames = 2;
  options.audio = {test::AudioTrack{}};
  return options;
}

// Teletext goes in by a second pass over the muxed clip, so it lands behind the streams already
// there: video is stream 0, audio 1 and teletext 2. The damage cases and record counts below rely
// on those numbers. Two files stay in the folder, so a further recording there needs another name.
std::filesystem::path make_recording(const test::ScratchFolder& folder, const std::string& name,
                                     const test::ClipOptions& options = broadcast_clip()) {
  const auto plain = folder / (name + "-plain.ts");
  test::make_test_clip(plain, options);
  const auto recording = folder / (name + ".ts");
  test::add_teletext_streams(plain, recording, {test::TeletextTrack{}});
  return recording;
}

struct Scanned {
  staging::recovery::DamageScan scan;
  std::vector<staging::recovery::PacketInfo> records;
  int video_stream = -1;
  std::vector<std::string> progress;
};

// Keeps the required order: inspect, scan into the record store, and read the records back only
// after the scan has filled it. The store is given the scanned file's own folder, which is the
// test's scratch folder. The empty braces in the scan call mean that there is no cancel file.
Scanned scan_file(const std::filesystem::path& path) {
  staging::recovery::Recording recording = staging::recovery::inspect_recording(path);
  staging::recovery::PacketRecords records(path.parent_path());
  Scanned scanned;
  const copy::ExportProgress callback = [&](std::string_view text, double) { scanned.progress.emplace_back(text); };
  copy::ExportProgressReporter progress(callback);
  scanned.scan = staging::recovery::scan_recording(recording, std::filesystem::file_size(path), records, {}, progress);
  scanned.video_stream = recording.video_stream;
  records.read([&](std::uint64_t, const staging::recovery::PacketInfo& record) { scanned.records.push_back(record); });
  return scanned;
}

// Both the length and the positions carry meaning: "0110" says that four sections were found and
// that the second and third are damaged. One comparison therefore also catches a missing or an
// extra section.
std::string damaged_sections(const staging::recovery::DamageScan& scan) {
  std::string text;
  for (const staging::recovery::Group& group : scan.groups) text += group.damaged ? '1' : '0';
  return text;
}

// ---- Decoder ----

std::vector<ffmpeg::PacketHandle> video_packets(const std::filesystem::path& path, AVRational& time_base,
                                                staging::recovery::Decoder& decoder) {
  auto input = staging::recovery::open_recording(path, false);
  int video = -1;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) video = static_cast<int>(i);
  }
  // Decoder and time base must be taken here, while the input is open, because its streams are
  // freed with it on return.
  decoder = staging::recovery::decoder_for(input->streams[video]);
  time_base = input->streams[video]->time_base;
  std::vector<ffmpeg::PacketHandle> packets;
  ffmpeg::PacketHandle packet(av_packet_alloc());
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    // av_read_frame fills the same packet each time, so video packets are kept as clones that hold
    // their own reference to the data. The original is released after each read, whichever stream
    // it came from.
    if (packet->stream_index == video) packets.emplace_back(av_packet_clone(packet.get()));
    av_packet_unref(packet.get());
  }
  return packets;
}

// Complementing a byte is certain to change it, which writing a constant is not. The range is
// centred: 40 bytes of a 100-byte packet are bytes 30 to 69, away from the headers at the start.
// The packet must hold at least `count` bytes. Its data may be shared with other references, so it
// is made writable before the first write.
void flip_middle(AVPacket* packet, int count) {
  av_packet_make_writable(packet);
  const int first = (packet->size - count) / 2;
  for (int i = first; i < first + count; ++i) packet->data[i] = static_cast<std::uint8_t>(~packet->data[i]);
}

// `all_clean` starts true and falls to false at the first send that reports a fault, drain
// included; nothing sets it back. The other values are copied from the decoder after the drain.
struct Fed {
  std::uint64_t frames = 0, before = 0;
  bool key_seen = false, all_clean = true;
};

// Decodes the clip's video with the threshold at display picture `threshold`
// (-1: none); `damage` flips bytes in that decode-order packet; `strip`
// removes every timestamp.
Fed feed(const std::filesystem::path& path, int threshold, int damage, bool strip) {
  staging::recovery::Decoder decoder;
  AVRational time_base{};
  auto packets = video_packets(path, time_base, decoder);
  std::vector<std::int64_t> pts;
  for (const auto& packet : packets) pts.push_back(packet->pts);
  // Packets arrive in decode order, while the threshold is a display position. Sorting the
  // timestamps makes the index a display position: with GOPs of 12, index 12 is the second GOP's
  // intra picture and index 15 its first predicted picture.
  std::sort(pts.begin(), pts.end());
  if (threshold >= 0) decoder.threshold_pts = pts[static_cast<std::size_t>(threshold)];
  Fed fed;
  for (int i = 0; i < static_cast<int>(packets.size()); ++i) {
    AVPacket* packet = packets[static_cast<std::size_t>(i)].get();
    if (i == damage) flip_middle(packet, 40);
    // Stripping happens after the timestamps were collected, so the threshold is still set and the
    // decoder meets pictures it cannot place on either side of it.
    if (strip) packet->pts = packet->dts = AV_NOPTS_VALUE;
    if (!decoder.send(packet).clean()) fed.all_clean = false;
  }
  // With B pictures the decoder holds output back, so the last pictures come out only when a null
  // packet drains it, and a fault found there counts as well. Draining once more must do no harm.
  if (!decoder.send(nullptr).clean()) fed.all_clean = false;
  EXPECT_TRUE(decoder.send(nullptr).clean()) << "a second drain";
  fed.frames = decoder.frames;
  fed.before = decoder.frames_before_threshold;
  fed.key_seen = decoder.threshold_key_seen;
  EXPECT_TRUE(decoder.video_pts.empty()) << "collected without being asked";
  return fed;
}

TEST(RecoveryDecoder, ThresholdCountsLeadingPicturesAndJudgesTheRest) {
  test::ScratchFolder folder;
  const auto clip = folder / "gop.ts";
  test::make_test_clip(clip, broadcast_clip(24));
  // `threshold` is a display position but `damage` is a decode position. The two meet in the
  // damage rows: decode position 10 is P11, the picture shown directly before display position 12.
  const struct {
    const char* name;
    int threshold, damage;
    bool strip;
    std::uint64_t before;
    bool key_seen, clean;
  } cases[] = {
      {"intra picture at the threshold", 12, -1, false, 12, true, true},
      {"predicted picture at the threshold", 15, -1, false, 15, false, true},
      // P11, decode position 10: damaged, but before the threshold.
      {"damage before the threshold is not judged", 12, 10, false, 12, true, false},
      {"damage without a threshold is judged", -1, 10, false, 0, false, false},
      {"pictures without timestamps are always judged", 12, 10, true, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Fed fed = feed(clip, c.threshold, c.damage, c.strip);
    // The damaged picture still leaves the decoder and is counted, so the total is 24 in each row
    // and only the verdict differs.
    EXPECT_EQ(fed.frames, 24u);
    EXPECT_EQ(fed.before, c.before);
    EXPECT_EQ(fed.key_seen, c.key_seen);
    // Damage shows only where it is judged. With threshold 12 and timestamps present, damaged P11
    // lies before the threshold and the run stays clean. Without a threshold, or with the
    // timestamps stripped, the same flipped bytes make it unclean.
    EXPECT_EQ(fed.all_clean, c.damage < 0 || (c.threshold >= 0 && !c.strip));
  }
}

TEST(RecoveryDecoder, SubtitleDecoderNeedsNoDrain) {
  test::ScratchFolder folder;
  const auto recording = make_recording(folder, "teletext", broadcast_clip(12));
  auto input = staging::recovery::open_recording(recording, true);
  const AVStream* teletext = input->streams[input->nb_streams - 1];
  ASSERT_EQ(teletext->codecpar->codec_id, AV_CODEC_ID_DVB_TELETEXT);
  staging::recovery::Decoder decoder = staging::recovery::decoder_for(teletext);
  // The null packet that drains an audio or video decoder must be accepted here too, reporting
  // clean and adding no frames, so that the end of input can be handled alike for each kind of
  // stream.
  EXPECT_TRUE(decoder.send(nullptr).clean());
  EXPECT_EQ(decoder.frames, 0u);
}

// ---- Inspection ----

TEST(RecoveryInspection, NumbersStreamsAndRefusesWhatItCannotRepair) {
  test::ScratchFolder folder;
  const auto recording = make_recording(folder, "good");
  staging::recovery::Recording inspected = staging::recovery::inspect_recording(recording);
  ASSERT_EQ(inspected.streams.size(), 3u);
  EXPECT_EQ(inspected.video_stream, 0);
  // The clip runs at 25 pictures a second: 1000000 / 25 = 40000 microseconds.
  EXPECT_EQ(inspected.frame_duration_us, 40000);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(inspected.streams[static_cast<std::size_t>(i)].output_index, i);
  // Inspection opens decoders for video and audio. Teletext is listed and gets an output number,
  // but its decoder stays closed.
  EXPECT_TRUE(inspected.streams[0].decoder.is_open());
  EXPECT_TRUE(inspected.streams[1].decoder.is_open());
  EXPECT_FALSE(inspected.streams[2].decoder.is_open());

  // The Matroska clip carries the usual H.264 video, so its refusal has to come from the container
  // check and not from the codec check.
  test::ClipOptions mpeg2 = broadcast_clip(12);
  mpeg2.video = test::VideoCodec::mpeg2;
  test::make_test_clip(folder / "mpeg2.ts", mpeg2);
  test::ClipOptions audio_only = broadcast_clip(12);
  audio_only.video = test::VideoCodec::none;
  test::make_test_clip(folder / "audio.ts", audio_only);
  test::make_test_clip(folder / "clip.mkv", broadcast_clip(12));
  const struct {
    const char* name;
    std::filesystem::path path;
    const char* refusal;
  } cases[] = {
      {"not a transport stream", folder / "clip.mkv",
       "Damaged-recording recovery currently supports MPEG transport stream input"},
      {"MPEG-2 video", folder / "mpeg2.ts", "Recovery currently supports H.264 and HEVC transport recordings"},
      {"no video", folder / "audio.ts", "Recording has no supported video stream"},
      {"missing file", folder / "missing.ts", "Could not inspect the recording"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Returning at all is a failure. Only std::runtime_error is caught, so another exception
      // type fails the test too, and the text is compared in full: rewording a refusal means
      // changing it here as well.
      staging::recovery::inspect_recording(c.path);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.refusal);
    }
  }
  // The duration is rounded to the nearest microsecond: 30000/1001 gives 33366.67, hence 33367.
  // Rates of 1 and 1000 are still accepted, while 1/2 (2 s a picture) and 1200 (about 833
  // microseconds) are out of range. A zero on either side of the fraction is no timing at all and
  // has a message of its own.
  const struct {
    AVRational rate;
    std::int64_t duration;  // -1: out of range, -2: no timing
  } rates[] = {{{25, 1}, 40000}, {{30000, 1001}, 33367}, {{1000, 1}, 1000}, {{1, 1}, 1000000},
               {{1, 2}, -1},     {{1200, 1}, -1},        {{0, 1}, -2},      {{25, 0}, -2}};
  for (const auto& r : rates) {
    SCOPED_TRACE(std::to_string(r.rate.num) + "/" + std::to_string(r.rate.den));
    if (r.duration > 0) {
      EXPECT_EQ(staging::recovery::frame_duration_us(r.rate), r.duration);
    } else {
      try {
        staging::recovery::frame_duration_us(r.rate);
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), r.duration == -1 ? "Video timing is outside the supported recovery range"
                                                    : "Cannot establish video timing safely");
      }
    }
  }
}

// ---- Scan ----

TEST(RecoveryScan, CleanRecordingDamagesAndCountsNothing) {
  test::ScratchFolder folder;
  const Scanned scanned = scan_file(make_recording(folder, "clean"));
  EXPECT_EQ(damaged_sections(scanned.scan), "0000");
  EXPECT_EQ(scanned.scan.counters.bad_audio_packets, 0u);
  EXPECT_EQ(scanned.scan.counters.bad_teletext_packets, 0u);
  EXPECT_EQ(scanned.scan.counters.timestamp_discontinuities, 0u);
  ASSERT_EQ(scanned.scan.epochs.size(), 1u);
  std::uint64_t video = 0, audio = 0, teletext = 0;
  for (const staging::recovery::PacketInfo& record : scanned.records) {
    EXPECT_FALSE(record.bad);
    if (record.stream == 0) {
      // Video records keep decode order, so packets 0 to 11 must carry section 0 and packet 12
      // section 1. The counter moves only on video records, because audio and teletext records lie
      // between them.
      EXPECT_EQ(record.group, video++ / gop);
    }
    audio += record.stream == 1;
    teletext += record.stream == 2;
  }
  EXPECT_EQ(video, 48u);
  EXPECT_GT(audio, 0u);
  EXPECT_GT(teletext, 0u);
  // Each section spans 12 pictures of 40000 microseconds, 480000 in total. In a closed GOP no
  // picture is shown ahead of the first one, so there are no leading packets.
  for (const staging::recovery::Group& group : scanned.scan.groups) {
    EXPECT_TRUE(group.closed);
    EXPECT_EQ(group.packets, 12u);
    EXPECT_EQ(group.decoded_frames, 12u);
    EXPECT_EQ(group.leading_packets, 0u);
    EXPECT_EQ(group.end_us - group.start_us, 12 * 40000);
  }
  // The corrected timeline starts at the first decoding time, one frame
  // before the first picture is shown.
  EXPECT_EQ(scanned.scan.groups[0].start_us, 40000);
  // Comparing with a list of equal length filled with the one expected text checks each report
  // without fixing how many there are. An empty list would pass this too, hence the next check.
  EXPECT_EQ(scanned.progress, std::vector<std::string>(scanned.progress.size(), "Scanning frames and audio for damage"));
  EXPECT_FALSE(scanned.progress.empty());
}

TEST(RecoveryScan, EachDamageKindDamagesExactlyItsSection) {
  test::ScratchFolder folder;
  const auto recording = make_recording(folder, "source");
  using test::TsDamage;
  // After the kind, each damage names the stream and then the packet within it. For video, the
  // packet divided by 12 gives the section: 13 falls in the second, 25 in the third, 36 in the
  // fourth. Audio and teletext faults must raise only their own counter and leave the digits at
  // "0000".
  const struct {
    const char* name;
    test::TsDamageSpec damage;
    const char* sections;
    std::uint64_t bad_audio, bad_teletext;
  } cases[] = {
      {"cut video packets", {TsDamage::cut_packets, 0, 13, 1, 2}, "0100", 0, 0},
      {"video zero run", {TsDamage::zero_run, 0, 25, 1, 1, 376}, "0010", 0, 0},
      {"video continuity error", {TsDamage::continuity_error, 0, 13, 1}, "0100", 0, 0},
      {"lost video PES start", {TsDamage::lost_pes_start, 0, 17, 0}, "0100", 0, 0},
      // The demuxer flags the picture before the damaged PES; at a GOP's first
      // PES that is the previous section's last picture.
      {"continuity error in an IDR PES", {TsDamage::continuity_error, 0, 24, 1}, "0110", 0, 0},
      // P11 of the second GOP: its damaged picture leaves the decoder while the
      // third GOP is sent, and still only the second section is damaged.
      {"flipped video payload", {TsDamage::payload_flips, 0, 22, 0, 40}, "0100", 0, 0},
      {"flipped IDR payload", {TsDamage::payload_flips, 0, 36, 1, 40}, "0001", 0, 0},
      {"audio continuity error", {TsDamage::continuity_error, 1, 2, 1}, "0000", 1, 0},
      {"teletext units broken", {TsDamage::payload_flips, 2, 3, 0, 40}, "0000", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto damaged = folder / "damaged.ts";
    // Each case damages the untouched source again and overwrites the previous result, so faults
    // never add up between rows.
    test::damage_transport_stream(recording, damaged, {c.damage});
    const Scanned scanned = scan_file(damaged);
    EXPECT_EQ(damaged_sections(scanned.scan), c.sections);
    EXPECT_EQ(scanned.scan.counters.bad_audio_packets, c.bad_audio);
    EXPECT_EQ(scanned.scan.counters.bad_teletext_packets, c.bad_teletext);
    // Lost or broken packets must not be mistaken for a jump in time, which would open a new
    // epoch.
    EXPECT_EQ(scanned.scan.counters.timestamp_discontinuities, 0u);
  }
}

TEST(RecoveryScan, DamagedAudioIsCountedAndLeavesTheVideoAlone) {
  test::ScratchFolder folder;
  for (const bool latm : {false, true}) {
    SCOPED_TRACE(latm ? "LOAS/LATM AAC" : "ADTS AAC");
    test::ClipOptions options = broadcast_clip();
    options.aac_latm = latm;
    const auto recording = make_recording(folder, latm ? "latm" : "adts", options);
    // The undamaged recording has to score zero first, or bad packets found later could stem from
    // the framing format and not from the cut.
    EXPECT_EQ(scan_file(recording).scan.counters.bad_audio_packets, 0u);
    // A cut inside a PES leaves a short packet the demuxer does not flag: the
    // LATM framing or the audio decoder finds it.
    const auto damaged = folder / "damaged.ts";
    test::damage_transport_stream(recording, damaged, {{test::TsDamage::cut_packets, 1, 2, 1, 1}});
    const Scanned scanned = scan_file(damaged);
    EXPECT_EQ(damaged_sections(scanned.scan), "0000");
    // The cut may spoil more than one audio packet, so only a minimum is fixed here. The exact
    // check follows: the counter has to equal the number of audio records marked bad.
    EXPECT_GE(scanned.scan.counters.bad_audio_packets, 1u);
    std::uint64_t bad = 0;
    for (const staging::recovery::PacketInfo& record : scanned.records) bad += record.stream == 1 && record.bad;
    EXPECT_EQ(bad, scanned.scan.counters.bad_audio_packets);
  }
}

TEST(RecoveryScan, VideoBeforeTheFirstRandomAccessPictureIsOneDamagedSection) {
  test::ScratchFolder folder;
  const auto recording = make_recording(folder, "source");
  const auto headless = folder / "headless.ts";
  test::MediaCopyChanges changes;
  // Drops only the first video packet, the IDR picture that opens the first section. Its 11
  // remaining pictures have no random access point before them, so they form one section that is
  // damaged and not closed, while the other three sections stay whole.
  changes.keep = [](int stream, std::size_t packet) { return stream != 0 || packet != 0; };
  test::copy_media_file(recording, headless, changes);
  const Scanned scanned = scan_file(headless);
  EXPECT_EQ(damaged_sections(scanned.scan), "1000");
  EXPECT_FALSE(scanned.scan.groups[0].closed);
  EXPECT_EQ(scanned.scan.groups[0].packets, 11u);
}

TEST(RecoveryScan, OpenGopSectionsStartAtCraPictures) {
  test::ScratchFolder folder;
  test::ClipOptions options = broadcast_clip(36);
  options.video = test::VideoCodec::hevc;
  options.closed_gop = false;
  const Scanned scanned = scan_file(make_recording(folder, "open", options));
  ASSERT_EQ(scanned.scan.groups.size(), 3u);
  EXPECT_EQ(damaged_sections(scanned.scan), "000");
  EXPECT_TRUE(scanned.scan.groups[0].closed);
  // The two B pictures decoded after a CRA picture are shown before it. They are the section's
  // leading packets, and they put its earliest time two frames, 80000 microseconds, ahead of its
  // start. The first section has no such pictures and counts as closed.
  for (std::size_t i : {1u, 2u}) {
    EXPECT_FALSE(scanned.scan.groups[i].closed);
    EXPECT_EQ(scanned.scan.groups[i].leading_packets, 2u);
    // A decoder starting at the CRA picture drops its leading (RASL) pictures.
    EXPECT_EQ(scanned.scan.groups[i].leading_decoded_frames, 0u);
    EXPECT_EQ(scanned.scan.groups[i].decoded_frames, scanned.scan.groups[i].packets - 2);
    EXPECT_EQ(scanned.scan.groups[i].earliest_us, scanned.scan.groups[i].start_us - 2 * 40000);
  }
}

TEST(RecoveryScan, HevcDamageIsFoundThroughTheDemuxerFlag) {
  // FFmpeg's HEVC decoder flags no damaged picture, so a PES that lost
  // packets is known only by the flag the demuxer puts on the picture before.
  test::ScratchFolder folder;
  test::ClipOptions options = broadcast_clip(48);
  options.video = test::VideoCodec::hevc;
  const auto recording = make_recording(folder, "hevc", options);
  // Packet 13 follows packet 12 of the same section, so one section is marked. Packet 24 opens the
  // third section and follows packet 23, the last of the second, so both are marked.
  const struct {
    const char* name;
    test::TsDamageSpec damage;
    const char* sections;
  } cases[] = {
      {"cut packets inside a P picture", {test::TsDamage::cut_packets, 0, 13, 1, 2}, "0100"},
      {"cut packets of an IDR picture", {test::TsDamage::cut_packets, 0, 24, 1, 2}, "0110"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::damage_transport_stream(recording, folder / "damaged.ts", {c.damage});
    EXPECT_EQ(damaged_sections(scan_file(folder / "damaged.ts").scan), c.sections);
  }
}

// The first and last video decoding times (90 kHz) of a transport stream.
std::pair<std::int64_t, std::int64_t> video_dts_range(const std::filesystem::path& path) {
  auto input = staging::recovery::open_recording(path, false);
  // Both ends stay AV_NOPTS_VALUE if stream 0 yields no packet. The second value is the last one
  // read, not the largest.
  std::pair<std::int64_t, std::int64_t> range{AV_NOPTS_VALUE, AV_NOPTS_VALUE};
  ffmpeg::PacketHandle packet(av_packet_alloc());
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == 0) {
      if (range.first == AV_NOPTS_VALUE) range.first = packet->dts;
      range.second = packet->dts;
    }
    av_packet_unref(packet.get());
  }
  return range;
}

TEST(RecoveryScan, TimestampJumpsStartEpochsOnTheCorrectedTimeline) {
  test::ScratchFolder folder;
  const auto first = make_recording(folder, "first", broadcast_clip(24));
  const auto second = make_recording(folder, "second", broadcast_clip(24));
  // How far the muxer moves a copy's times, to place the second part exactly.
  test::copy_media_file(second, folder / "moved.ts", {});
  const std::int64_t mux_delay = video_dts_range(folder / "moved.ts").first - video_dts_range(second).first;
  const std::int64_t first_last = video_dts_range(first).second;
  const std::int64_t second_first = video_dts_range(second).first;
  const struct {
    // At 90 kHz, 2 s are 180000 ticks. That exact gap is still accepted as continuous and one tick
    // more is a jump, so these rows pin the limit itself.
    const char* name;
    std::int64_t gap_90k;  // from the first part's last video dts to the second's first
    bool jump;
  } cases[] = {
      {"exactly 2 s forward", 180000, false},
      {"more than 2 s forward", 180001, true},
      {"backward", -90000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shifted copy starts at second_first + shift + mux_delay, and this solves for the shift
    // that puts it `gap_90k` after the first part. With first_last 200000, second_first 130000,
    // delay 5000 and gap 180001, the shift is 245001, and 130000 + 245001 + 5000 = 380001 = 200000
    // + 180001.
    const std::int64_t shift = first_last + c.gap_90k - second_first - mux_delay;
    test::MediaCopyChanges changes;
    changes.timing = [&](int, std::size_t, AVPacket& packet) {
      // A missing timestamp is a sentinel value; adding the shift would turn it into a number that
      // looks like a real time.
      if (packet.pts != AV_NOPTS_VALUE) packet.pts += shift;
      if (packet.dts != AV_NOPTS_VALUE) packet.dts += shift;
    };
    test::copy_media_file(second, folder / "shifted.ts", changes);
    const std::int64_t gap = video_dts_range(folder / "shifted.ts").first - first_last;
    // The forward rows differ by a single tick, so their gap must be met exactly or they would
    // test nothing. For the backward row it is enough that time really runs back.
    if (c.gap_90k > 0) {
      ASSERT_EQ(gap, c.gap_90k);
    } else {
      ASSERT_LT(gap, 0);
    }
    test::join_transport_streams(first, folder / "shifted.ts", folder / "joined.ts");
    const Scanned scanned = scan_file(folder / "joined.ts");
    ASSERT_EQ(scanned.scan.groups.size(), 4u);
    EXPECT_EQ(scanned.scan.counters.timestamp_discontinuities, c.jump ? 1u : 0u);
    ASSERT_EQ(scanned.scan.epochs.size(), c.jump ? 2u : 1u);
    // The section in progress and the one the jumping IDR opens are damaged.
    EXPECT_EQ(damaged_sections(scanned.scan), c.jump ? "0110" : "0000");
    std::vector<const staging::recovery::PacketInfo*> video;
    std::uint64_t jump_index = 0;
    for (std::size_t i = 0; i < scanned.records.size(); ++i) {
      if (scanned.records[i].stream != 0) continue;
      // Taken just before the 25th video record is stored, this is its index among the records of
      // all streams, the numbering that an epoch's `first_packet` uses.
      if (video.size() == 24) jump_index = i;
      video.push_back(&scanned.records[i]);
    }
    ASSERT_EQ(video.size(), 48u);
    const staging::recovery::PacketInfo& last = *video[23];
    const staging::recovery::PacketInfo& next = *video[24];
    if (c.jump) {
      EXPECT_EQ(scanned.scan.epochs[1].first_packet, jump_index);
      EXPECT_TRUE(next.bad);
      EXPECT_EQ(next.dts_us, last.dts_us + 40000);  // one frame after the previous one
      // Both pictures are IDR pictures of equally built clips, so the jumping one must keep the
      // same distance between decoding and display time as the very first.
      EXPECT_EQ(next.time_us, next.dts_us + (video[0]->time_us - video[0]->dts_us));
    } else {
      EXPECT_FALSE(next.bad);
      // Without a jump the real gap is kept: 180000 ticks at 90 kHz are 2000000 microseconds.
      EXPECT_EQ(next.dts_us, last.dts_us + 2000000);
    }
    // The corrected timeline only rises.
    for (std::size_t i = 1; i < video.size(); ++i) EXPECT_GT(video[i]->dts_us, video[i - 1]->dts_us);
  }
}

TEST(RecoveryScan, LongZeroRunIsReadThrough) {
  test::ScratchFolder folder;
  const auto recording = make_recording(folder, "source");
  const auto damaged = folder / "zeros.ts";
  test::damage_transport_stream(recording, damaged, {{test::TsDamage::zero_run, 0, 24, 1, 1, 188 * 1000}});
  // A single read gives up there: the demuxer finds no sync byte in its window.
  {
    // Proves first that the zero run is long enough to stop a plain read loop. If it were not, the
    // scan below could pass without ever having to resume reading.
    auto input = staging::recovery::open_recording(damaged, false);
    ffmpeg::PacketHandle packet(av_packet_alloc());
    int code = 0;
    while ((code = av_read_frame(input.get(), packet.get())) >= 0) av_packet_unref(packet.get());
    EXPECT_EQ(code, AVERROR(EAGAIN));
  }
  // Four digits show that the scan went on past the zeros and still found the fourth section.
  const Scanned scanned = scan_file(damaged);
  EXPECT_EQ(damaged_sections(scanned.scan), "0010");
}

TEST(RecoveryScan, CancelFileLateStreamsAndReadErrorsStopTheScan) {
  test::ScratchFolder folder;
  const auto recording = make_recording(folder, "source", broadcast_clip(250));
  const auto cancel = folder.write("cancel", "");
  const struct {
    const char* name;
    bool drop_last_stream;  // as if the teletext stream had appeared after inspection
    bool fail_reads;        // every read after inspection fails
    std::filesystem::path cancel_file;
    const char* text;
  } cases[] = {
      {"stream added", true, false, {}, "Streams changed after inspection; recovery stopped"},
      {"cancelled", false, false, cancel, "Recovery cancelled"},
      {"read error", false, true, {}, "Input read failed before end of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool failing = false;
    // The hook reads `failing` by reference, so one input can be opened normally and made to fail
    // later. It is installed before inspection because that is when the recording is opened.
    ffmpeg::set_input_read_hook([&](const std::filesystem::path&) { return failing; });
    staging::recovery::Recording inspected = staging::recovery::inspect_recording(recording);
    // Clearing the hook keeps it off files opened from here on. The recording already open must
    // still obey it, or the read error row would not stop the scan.
    ffmpeg::set_input_read_hook({});
    failing = c.fail_reads;
    // With teletext, the last stream, removed from the inspected list, the file holds one stream
    // more than the scan was told about.
    if (c.drop_last_stream) inspected.streams.pop_back();
    staging::recovery::PacketRecords records(folder.path());
    const copy::ExportProgress none;
    copy::ExportProgressReporter progress(none);
    try {
      // The cancel file is empty, so its presence alone has to stop the scan; the other rows pass
      // an empty path and so cannot be cancelled.
      staging::recovery::scan_recording(inspected, 1, records, c.cancel_file, progress);
      ADD_FAILURE() << "not stopped";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.text);
    }
  }
}

}  // namespace
}  // namespace veltrane::media::recovery
