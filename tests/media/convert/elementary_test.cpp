// Elementary streams: the Dolby E carrier restore, the demultiplex into raw
// stream files and the all-or-nothing delivery of its outputs; the whole-file
// and selected-stream exports into any container, which reach elementary
// outputs through the demultiplex.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <optional>

#include "cli/dolby_e_fixture.h"
#include "core/json_text.h"
#include "core/loose_json_readers.h"
#include "core/paths.h"
#include "media/convert/container_export.h"
#include "media/convert/dolby_e_restore.h"
#include "media/convert/elementary_demultiplex.h"
#include "media/convert/stage_names.h"
#include "media/convert/staged_delivery.h"
#include "media/copy/mkv_copy.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "tests/support/broadcast_streams.h"
#include "tests/support/json_document.h"
#include "tests/support/read_seam.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/support/test_process.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace fs = std::filesystem;
using namespace veltrane;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Sets just the codec and leaves the rest of the AudioTrack at its defaults, so the tests can list
// the audio of a clip inline.
test::AudioTrack track(test::AudioCodec codec) {
  test::AudioTrack audio;
  audio.codec = codec;
  return audio;
}

// Gives an empty string for the reports that carry no reason, which is how the table rows ending
// in FAILED VALIDATION expect it.
std::string reason(const std::string& report) { return core::json_string(report, "reason"); }
std::string status(const std::string& report) { return core::json_string(report, "status"); }

// A stream written packet by packet into a Matroska test input.
struct RawStream {
  // The default is the codec of the Dolby E bridge streams below; the other rows name a 16-bit PCM
  // or SubRip codec instead.
  AVCodecID codec = AV_CODEC_ID_PCM_S24LE;
  std::string origin;  // VELTRANE_BITSTREAM_AUDIO_ORIGIN, when not empty
  // May be empty: the stream is then still declared in the header but gets no blocks, which the
  // rows about streams without packets rely on.
  std::vector<Bytes> packets;
};

// Writes `streams` into a Matroska file, each packet one block 40 ms after the last.
void write_raw_mkv(const fs::path& path, const std::vector<RawStream>& streams) {
  // The ASSERT macros return from this helper alone, which must therefore be void. A caller
  // carries on after a failure here, with the failure already recorded.
  AVFormatContext* context = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&context, nullptr, "matroska", path.c_str()), 0);
  for (const RawStream& raw : streams) {
    AVStream* stream = avformat_new_stream(context, nullptr);
    // This is a request to the muxer, which may choose another time base while it writes the
    // header. The packet times below are therefore rescaled to whatever the stream holds by then.
    stream->time_base = AVRational{1, 1000};
    AVCodecParameters* parameters = stream->codecpar;
    parameters->codec_id = raw.codec;
    // A subtitle stream needs nothing beyond its type and codec here; sample rate, layout and
    // sample width are set for the audio codecs.
    if (raw.codec == AV_CODEC_ID_SUBRIP) {
      parameters->codec_type = AVMEDIA_TYPE_SUBTITLE;
    } else {
      parameters->codec_type = AVMEDIA_TYPE_AUDIO;
      parameters->sample_rate = 48000;
      const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
      av_channel_layout_copy(&parameters->ch_layout, &stereo);
      parameters->bits_per_coded_sample = raw.codec == AV_CODEC_ID_PCM_S24LE ? 24 : 16;
    }
    // Has to be set before the header is written. The value is kept in the case given, so a row
    // can test a tag such as DOLBY_E. An empty origin leaves the stream without the tag.
    if (!raw.origin.empty()) av_dict_set(&stream->metadata, "VELTRANE_BITSTREAM_AUDIO_ORIGIN", raw.origin.c_str(), 0);
  }
  // The I/O context opened here belongs to this function and not to the format context, so it is
  // closed separately before the format context is freed.
  ASSERT_GE(avio_open(&context->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(avformat_write_header(context, nullptr), 0);
  // The packets go in stream by stream, not in time order. The interleaving writer holds them back
  // and sorts them by time, so two streams that both start at 0 ms still end up interleaved.
  for (std::size_t s = 0; s < streams.size(); ++s) {
    for (std::size_t i = 0; i < streams[s].packets.size(); ++i) {
      AVPacket* packet = av_packet_alloc();
      ASSERT_GE(av_new_packet(packet, static_cast<int>(streams[s].packets[i].size())), 0);
      std::copy(streams[s].packets[i].begin(), streams[s].packets[i].end(), packet->data);
      packet->stream_index = static_cast<int>(s);
      // Computed in milliseconds first and then rescaled: packet 2 is at 2 * 40 = 80 ms, which
      // stays 80 if the stream's time base is 1/1000. Both times are equal because nothing here is
      // reordered.
      packet->pts = packet->dts = av_rescale_q(static_cast<std::int64_t>(i) * 40, AVRational{1, 1000},
                                               context->streams[s]->time_base);
      packet->duration = av_rescale_q(40, AVRational{1, 1000}, context->streams[s]->time_base);
      packet->flags = AV_PKT_FLAG_KEY;
      // The writer takes over the packet's data and leaves the packet blank, so the free that
      // follows releases just the empty structure.
      ASSERT_GE(av_interleaved_write_frame(context, packet), 0);
      av_packet_free(&packet);
    }
  }
  // Also flushes the packets the interleaver still holds, so it has to come before the output is
  // closed.
  ASSERT_GE(av_write_trailer(context), 0);
  avio_closep(&context->pb);
  avformat_free_context(context);
}

// Names in `folder` that hold this engine's temporaries.
std::vector<std::string> leftovers(const test::ScratchFolder& folder) {
  // Matches on the marker that the staging names carry between the output's stem and the stage's
  // name, as in film.veltrane-container-stage-, so files a test made itself are not counted.
  std::vector<std::string> found;
  for (const std::string& name : folder.entries()) {
    if (name.find(".veltrane-") != std::string::npos) found.push_back(name);
  }
  return found;
}

// The carrier bridged to Matroska by the whole-file copy.
bool bridged(const fs::path& carrier, const fs::path& bridge) {
  // Success is judged by the absence of an "error" key together with the file being there, not by
  // a status field as in the other reports.
  const std::string report = media::copy::copy_mkv_packets(carrier.string(), bridge.string());
  return report.find("\"error\"") == std::string::npos && fs::exists(bridge);
}

// Starts with the same ten bytes that a restored legacy burst starts with and fills up to `size`
// with a pattern: byte 10 is 70, byte 11 is 77. A size below ten would still give ten bytes.
Bytes opaque_burst(std::size_t size) {
  Bytes bytes{0x72, 0xF8, 0x1F, 0x4E, 0x1C, 0x00, 0x00, 0xE4, 0x8E, 0x07};
  for (std::size_t i = bytes.size(); i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7));
  return bytes;
}

// The bridge stream's rules, table of the packets it meets: what it writes,
// what it counts, and that a refusal leaves the file at the output as it was.
TEST(DolbyERestore, PacketFormsAndRefusals) {
  test::ScratchFolder folder;
  // An empty status marks a refusal, whose whole report is compared. The reason is used for
  // refusals, the payload count for the other two outcomes and the carrier for PASSED alone.
  struct Case {
    const char* name;
    std::vector<RawStream> streams;
    std::string status;  // "PASSED", "FAILED VALIDATION" or "" for a refusal
    std::string reason;
    Bytes carrier;  // what a passed restore writes
    std::uint64_t payload_bytes = 0;
  };
  // The restore puts eight bytes in front of this packet and swaps the bytes of each 16-bit word:
  // 07 8E 12 34 comes out as 8E 07 34 12. The payload count stays at the four bytes that went in.
  const Bytes legacy{0x07, 0x8E, 0x12, 0x34};
  // The message ends with the size of the offending packet, which each row appends, as in
  // bytes=11.
  const std::string not_a_burst =
      "Dolby E bridge packet is neither an opaque SMPTE 337M burst nor a legacy decoded burst; bytes=";
  // The payload count leaves out the eight bytes in front of each burst: bursts of 20 and 16 bytes
  // give 12 + 8 = 20. For 13 bytes, 5 remain, of which two whole words, 4 bytes, are counted. In
  // the row with 7 bytes a good legacy packet comes first, so that refusal arrives after the
  // restore has already accepted data.
  const Case cases[] = {
      {"legacy burst", {{AV_CODEC_ID_PCM_S24LE, "dolby_e", {legacy}}}, "PASSED", "",
       {0x72, 0xF8, 0x1F, 0x4E, 0x1C, 0x00, 0x00, 0xE4, 0x8E, 0x07, 0x34, 0x12}, 4},
      {"bridge after another stream",
       {{AV_CODEC_ID_PCM_S16LE, "", {Bytes(8, 1)}}, {AV_CODEC_ID_PCM_S24LE, "DOLBY_E", {opaque_burst(20)}}},
       "",
       "no Dolby E/SMPTE 337M bridge stream found",
       {},
       0},
      {"opaque bursts", {{AV_CODEC_ID_PCM_S24LE, "dolby_e", {opaque_burst(20), opaque_burst(16)}}}, "PASSED", "",
       [] {
         // The two bursts are expected back to back, 36 bytes in total. The 40 ms between their
         // packets adds no padding to the carrier.
         Bytes both = opaque_burst(20);
         const Bytes second = opaque_burst(16);
         both.insert(both.end(), second.begin(), second.end());
         return both;
       }(),
       20},
      // Written whole but counted by its words: the written carrier's torn
      // last word then fails the check.
      {"13-byte opaque burst", {{AV_CODEC_ID_PCM_S24LE, "dolby_e", {opaque_burst(13)}}}, "FAILED VALIDATION", "", {}, 4},
      {"tagged s302m", {{AV_CODEC_ID_PCM_S24LE, "s302m", {legacy}}}, "", "no Dolby E/SMPTE 337M bridge stream found", {}, 0},
      {"11 bytes after a preamble", {{AV_CODEC_ID_PCM_S24LE, "dolby_e", {opaque_burst(11)}}}, "", not_a_burst + "11", {}, 0},
      {"7 bytes after the sync word", {{AV_CODEC_ID_PCM_S24LE, "dolby_e", {legacy, Bytes{0x07, 0x8E, 1, 2, 3, 4, 5}}}},
       "", not_a_burst + "7", {}, 0},
      {"no packets",
       {{AV_CODEC_ID_PCM_S24LE, "dolby_e", {}}, {AV_CODEC_ID_PCM_S16LE, "", {Bytes(8, 1)}}},
       "FAILED VALIDATION",
       "",
       {},
       0},
  };
  // All rows share this output path, so each one starts from a file that already exists there.
  const fs::path output = folder / "out.s337m";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path input = folder / "bridge.mkv";
    write_raw_mkv(input, c.streams);
    const std::string before = "what stood here";
    // Written anew for each row, because a passed restore replaces it and the next row would
    // otherwise compare against that carrier.
    folder.write("out.s337m", before);
    const std::string report = to_json(media::convert::restore_dolby_e_s337m(input.string(), output.string()));
    // A refusal is compared as a complete string, which also proves that it carries no payload or
    // validation fields.
    if (c.status.empty()) {
      EXPECT_EQ(report, "{\"schema\":\"container-remux-v1\",\"status\":\"FAILED\",\"reason\":\"" + c.reason + "\"}");
    } else {
      EXPECT_EQ(core::json_string(report, "schema"), "dolby-e-s337m-bridge-v1") << report;
      EXPECT_EQ(status(report), c.status) << report;
      // The default of -1 tells a missing field from a real zero, which the row without packets
      // expects.
      EXPECT_EQ(core::json_int(report, "payload_bytes", -1), static_cast<std::int64_t>(c.payload_bytes)) << report;
    }
    if (c.status == "PASSED") {
      EXPECT_EQ(test::read_file_bytes(output), c.carrier);
      EXPECT_TRUE(core::json_bool(report, "payload_hash_match", false));
      EXPECT_EQ(core::json_string(report, "carrier_validation"), "parsed-16le");
    } else {
      // Covers refusals and failed validation alike: a carrier that was written but did not pass
      // its check must not reach the output path either.
      EXPECT_EQ(test::read_file(output), before);
    }
    EXPECT_EQ(leftovers(folder), std::vector<std::string>{});
  }
}

// A carrier bridged to Matroska comes back byte for byte through the
// demultiplex, to either carrier extension.
TEST(DolbyERestore, BridgedCarrierRoundTrip) {
  test::ScratchFolder folder;
  const fs::path carrier = folder / "programme.s337m";
  // The second argument is the number of bursts; the reports below count 5 packets and 19160
  // payload bytes, or 3832 for each burst.
  ASSERT_EQ(status(cli::make_dolby_e_s337m_fixture(carrier.string(), 5)), "PASSED");
  const fs::path bridge = folder / "bridge.mkv";
  ASSERT_TRUE(bridged(carrier, bridge));
  // The second name differs in extension and letter case, and both have to lead the demultiplex to
  // the carrier restore.
  for (const char* name : {"back.s337m", "back.DolbyE"}) {
    const std::string report =
        to_json(media::convert::demultiplex_elementary_streams(bridge.string(), (folder / name).string()));
    EXPECT_EQ(status(report), "PASSED") << report;
    EXPECT_EQ(core::json_int(report, "packets", -1), 5) << report;
    EXPECT_EQ(core::json_int(report, "payload_bytes", -1), 19160) << report;
    EXPECT_EQ(test::read_file(folder / name), test::read_file(carrier)) << name;
  }
  // A carrier named as both sides (FFmpeg opens it as a Dolby E stream) is
  // refused before it is touched.
  EXPECT_EQ(reason(to_json(media::convert::restore_dolby_e_s337m(carrier.string(), carrier.string()))),
            "input and output paths are identical");
  // A hard link gives the same file a second path, so comparing path strings would not notice it.
  // The refusal has to come from recognising the file itself.
  ASSERT_EQ(::link(carrier.c_str(), (folder / "linked.s337m").c_str()), 0);
  EXPECT_EQ(reason(to_json(
                media::convert::demultiplex_elementary_streams(carrier.string(), (folder / "linked.s337m").string()))),
            "input and output paths are identical");
  // back.s337m was shown equal to the carrier before the two refused calls, so it serves here as
  // the copy that proves they left the carrier alone.
  EXPECT_EQ(test::read_file(carrier), test::read_file(folder / "back.s337m"));
}

// Reads of the input that fail part of the way through fail the restore and
// the demultiplex instead of ending them early; nothing is left behind.
TEST(ElementaryStreams, InputReadFailures) {
  test::ScratchFolder folder;
  const fs::path carrier = folder / "programme.s337m";
  // 400 bursts, about 1.5 MB of payload, make the bridge long enough that reading it goes well
  // past the twelve reads allowed below.
  ASSERT_EQ(status(cli::make_dolby_e_s337m_fixture(carrier.string(), 400)), "PASSED");
  const fs::path bridge = folder / "bridge.mkv";
  ASSERT_TRUE(bridged(carrier, bridge));
  test::ClipOptions options;
  // More frames and a larger picture serve the same end for the clip: the failing read must fall
  // in the middle of the packets and not after the last one.
  options.frames = 200;
  options.width = 320;
  options.height = 240;
  options.audio = {test::AudioTrack{}};
  const fs::path clip = folder / "clip.mkv";
  test::make_test_clip(clip, options);

  struct Case {
    fs::path input;
    const char* output;
    // The two inputs take different paths through the demultiplex, the bridge through the carrier
    // restore and the clip through the elementary writers, and each path reports a failed read in
    // its own words.
    const char* reason;
  };
  const Case cases[] = {
      {bridge, "back.s337m", "Dolby E bridge input read failed"},
      {clip, "film.h264", "elementary packet or trailer write failed"},
  };
  for (const Case& c : cases) {
    // The first reads open the input; a few reads later every read fails.
    std::atomic<int> reads{0};
    // Returning true makes the read fail. The path is compared first, so reads of other files are
    // not counted: reads 1 to 12 of the input succeed and the 13th and later ones fail. The input
    // has to be passed on with the same spelling for the comparison to match.
    media::ffmpeg::set_input_read_hook([&](const fs::path& path) { return path == c.input && ++reads > 12; });
    const std::string report =
        to_json(media::convert::demultiplex_elementary_streams(c.input.string(), (folder / c.output).string()));
    // Has to be cleared within the loop body, because the hook holds references to this round's
    // counter and case.
    media::ffmpeg::set_input_read_hook({});
    EXPECT_EQ(reason(report), c.reason) << report;
    // Nothing stood at the output before, so a failed run must not create it.
    EXPECT_FALSE(fs::exists(folder / c.output));
    EXPECT_EQ(leftovers(folder), std::vector<std::string>{});
  }
}

// An input cut short between two reads, past its header: the restore and the
// demultiplex fail naming the change instead of delivering the half they read.
TEST(ElementaryStreams, InputCutShortMidRead) {
  test::ScratchFolder folder;
  const fs::path carrier = folder / "programme.s337m";
  ASSERT_EQ(status(cli::make_dolby_e_s337m_fixture(carrier.string(), 400)), "PASSED");
  const fs::path bridge = folder / "bridge.mkv";
  ASSERT_TRUE(bridged(carrier, bridge));
  // Removed so that the two inputs are the whole content of the folder, which the check at the end
  // of each round compares by name.
  fs::remove(carrier);
  test::ClipOptions options;
  options.frames = 200;
  options.audio = {test::AudioTrack{}};
  const fs::path clip = folder / "clip.mkv";
  test::make_test_clip(clip, options);

  for (const auto& [input, output] : {std::pair{bridge, "back.s337m"}, std::pair{clip, "film.h264"}}) {
    // Truncates the file in place, so its path and identity stay and the size alone changes. A
    // demuxer can take the early end for a normal end of file, which is why the change has to be
    // noticed separately. Each input is used for one round, as it stays halved afterwards.
    const test::ReadSeam seam(input, 12, [&input] { fs::resize_file(input, fs::file_size(input) / 2); });
    const std::string report =
        to_json(media::convert::demultiplex_elementary_streams(input.string(), (folder / output).string()));
    // Both paths give the same reason here, unlike for failing reads, since the cause is the input
    // and not the step that met it.
    EXPECT_EQ(reason(report), "source changed during export") << report;
    // Comparing every name in the folder is stricter than looking for staging names: a partial
    // output under its final name would show as well.
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"bridge.mkv", "clip.mkv"}));
  }
}

// Runs ffmpeg on a test input (stream copies and lavfi sources only).
void run_ffmpeg(const std::vector<std::string>& arguments) {
  // Reading from the terminal is turned off so that ffmpeg cannot wait for an answer, and -y lets
  // it overwrite. The log is limited to errors, which are printed if the run fails.
  std::vector<std::string> command{"ffmpeg", "-nostdin", "-v", "error", "-y"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const test::ProgramRun run = test::run_program(command);
  ASSERT_EQ(run.exit_code, 0) << run.err;
}

// Each supported stream into its own file, named after the output; the
// output's extension never chooses the muxer. ffprobe reads every file back.
TEST(ElementaryDemultiplex, NamesAndWritesEachStream) {
  test::ScratchFolder folder;
  test::ClipOptions options;
  // In the clip the video is stream 0, followed by the audio tracks in this order: AC-3 as stream
  // 1 and AAC as stream 2.
  options.audio = {track(test::AudioCodec::ac3), track(test::AudioCodec::aac)};
  const fs::path three = folder / "three.mkv";
  test::make_test_clip(three, options);
  const fs::path audio_first = folder / "audio_first.mkv";
  // Puts the AAC track in front, then video, then AC-3, so that the requested output name falls to
  // an audio stream.
  run_ffmpeg({"-i", three.string(), "-map", "0:2", "-map", "0:0", "-map", "0:1", "-c", "copy", audio_first.string()});
  options.video = test::VideoCodec::hevc;
  // The options are reused, so the tracks of the first clip have to be cleared to get a file with
  // nothing but HEVC video.
  options.audio.clear();
  const fs::path hevc = folder / "hevc.mkv";
  test::make_test_clip(hevc, options);
  const fs::path skipped = folder / "skipped.mov";
  // One sine source is mapped twice and encoded as big-endian and as little-endian PCM. Together
  // with MPEG-4 video this gives two streams the demultiplex skips, followed by one it writes.
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=25:duration=1", "-f", "lavfi", "-i",
              "sine=sample_rate=48000:duration=1", "-map", "0", "-map", "1", "-map", "1", "-c:v", "mpeg4", "-c:a:0",
              "pcm_s16be", "-c:a:1", "pcm_s16le", skipped.string()});

  struct Output {
    const char* name;
    const char* codec;
    // PCM is not compared because a WAV reader cuts samples into packets of its own size, whatever
    // packets the source had.
    int source_stream;  // whose packet count a frame-exact output repeats; -1: not compared
  };
  struct Case {
    fs::path source;
    const char* output;
    std::vector<Output> outputs;
    int skipped;
  };
  // The first supported stream takes the requested name, even after skipped ones, as pcm.wav
  // shows. The others get the stem, their type and a number counted per type. That count includes
  // the first output: in first.aac the AAC is audio 1, so the AC-3 becomes first-audio2.ac3, while
  // film.h264 is video and leaves audio1 to the AC-3.
  const Case cases[] = {
      {three, "film.h264", {{"film.h264", "h264", 0}, {"film-audio1.ac3", "ac3", 1}, {"film-audio2.aac", "aac", 2}}, 0},
      {audio_first, "first.aac",
       {{"first.aac", "aac", 0}, {"first-video1.h264", "h264", 1}, {"first-audio2.ac3", "ac3", 2}}, 0},
      {hevc, "out.h264", {{"out.h264", "hevc", 0}}, 0},
      {skipped, "pcm.wav", {{"pcm.wav", "pcm_s16le", -1}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const std::vector<test::StreamProbe> source = test::probe_streams(c.source);
    const std::string report =
        to_json(media::convert::demultiplex_elementary_streams(c.source.string(), (folder / c.output).string()));
    ASSERT_EQ(status(report), "PASSED") << report;
    EXPECT_EQ(core::json_int(report, "outputs", -1), static_cast<std::int64_t>(c.outputs.size()));
    EXPECT_EQ(core::json_int(report, "skipped_streams", -1), c.skipped);
    for (const Output& o : c.outputs) {
      const std::vector<test::StreamProbe> written = test::probe_streams(folder / o.name);
      // Ends the test here if the count is wrong, because the lines below index element 0.
      ASSERT_EQ(written.size(), 1u) << o.name;
      EXPECT_EQ(written[0].codec_name, o.codec) << o.name;
      EXPECT_GT(written[0].packets, 0) << o.name;
      if (o.source_stream >= 0) {
        EXPECT_EQ(written[0].packets, source[static_cast<std::size_t>(o.source_stream)].packets) << o.name;
      }
    }
  }
  // Raw H.264 is Annex B from its first byte.
  const Bytes h264 = test::read_file_bytes(folder / "film.h264");
  // The length has to be known before the first four bytes are copied out. Matroska stores H.264
  // with length fields in place of start codes, so packets copied over unchanged would not begin
  // with 0, 0, 0, 1.
  ASSERT_GE(h264.size(), 4u);
  EXPECT_EQ(Bytes(h264.begin(), h264.begin() + 4), (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(leftovers(folder), std::vector<std::string>{});
}

// Every refusal and failure leaves each file at a final path as it was and no
// staging file behind; a file at a sibling's name (a user's own, or an
// earlier run's) is never replaced.
TEST(ElementaryDemultiplex, FailuresLeaveEveryFinalPathAlone) {
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.audio = {track(test::AudioCodec::ac3)};
  const fs::path clip = folder / "clip.mkv";
  test::make_test_clip(clip, options);
  const fs::path named_like_a_sibling = folder / "film-audio1.ac3";
  // A Matroska file under the name that film.h264 would give its first audio sibling:
  // demultiplexing it to film.h264 would write over the input itself.
  fs::copy_file(clip, named_like_a_sibling);
  const fs::path subtitles = folder / "subtitles.mkv";
  write_raw_mkv(subtitles, {{AV_CODEC_ID_SUBRIP, "", {Bytes{'h', 'i'}}}});
  const fs::path empty_stream = folder / "empty_stream.mkv";
  // The first stream can be written in full, so the failure comes from the second one alone and
  // has to hold back the good output too.
  write_raw_mkv(empty_stream, {{AV_CODEC_ID_PCM_S16LE, "", {Bytes(64, 1)}}, {AV_CODEC_ID_PCM_S16LE, "", {}}});
  folder.write("notes-audio1.ac3", "my own notes");
  // This first run creates again.h264 and again-audio1.ac3. The row that repeats it is then
  // refused because of the sibling, and both files must stay as this run left them.
  ASSERT_EQ(status(to_json(media::convert::demultiplex_elementary_streams(clip.string(),
                                                                          (folder / "again.h264").string()))),
            "PASSED");

  // A folder cannot be read as a file, which is why the snapshots below take regular files only.
  fs::create_directory(folder / "folder-audio1.ac3");

  struct Case {
    const char* name;
    fs::path input;
    const char* output;
    std::string status;
    std::string reason;
  };
  // The refusals over sibling names are built with the same function the engine's text is expected
  // to match, from the sibling in the way and the requested output.
  const Case cases[] = {
      {"output names the input", clip, "clip.mkv", "FAILED", "input and output paths are identical"},
      {"a sibling names the input", named_like_a_sibling, "film.h264", "FAILED",
       "input and output paths are identical"},
      {"a sibling path is a folder", clip, "folder.h264", "FAILED",
       core::derived_name_refusal(folder / "folder-audio1.ac3", folder / "folder.h264")},
      {"only subtitles", subtitles, "film.srt", "FAILED", "no supported audio or video streams"},
      {"a stream without packets", empty_stream, "film.wav", "FAILED VALIDATION", ""},
      {"a user's file at a sibling's name", clip, "notes.h264", "FAILED",
       core::derived_name_refusal(folder / "notes-audio1.ac3", folder / "notes.h264")},
      {"a second run onto the same name", clip, "again.h264", "FAILED",
       core::derived_name_refusal(folder / "again-audio1.ac3", folder / "again.h264")},
  };
  // The requested outputs stand already; the read-back's failure leaves them.
  for (const char* name : {"folder.h264", "film.h264", "film.srt", "film.wav"}) {
    folder.write(name, std::string("kept ") + name);
  }
  // Has to be taken after all inputs and placeholders are written. It maps names to contents, so a
  // new, a missing and a changed file each make the comparison fail, the inputs included.
  std::map<std::string, std::string> before;
  for (const std::string& name : folder.entries()) {
    if (fs::is_regular_file(folder / name)) before[name] = test::read_file(folder / name);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string report =
        to_json(media::convert::demultiplex_elementary_streams(c.input.string(), (folder / c.output).string()));
    EXPECT_EQ(status(report), c.status) << report;
    EXPECT_EQ(reason(report), c.reason) << report;
    std::map<std::string, std::string> after;
    for (const std::string& name : folder.entries()) {
      if (fs::is_regular_file(folder / name)) after[name] = test::read_file(folder / name);
    }
    // Each row is compared with the one snapshot from before the loop, so a stray file from one
    // row also fails the rows after it.
    EXPECT_EQ(after, before);
  }
}

// Outputs larger than the writer's buffer are read back while they are
// written: the read-back counts every packet an independent reader finds, and
// an input failing halfway stops it and leaves nothing but the file that
// stood at the output.
TEST(ElementaryDemultiplex, ReadBackBehindTheWriter) {
  test::ScratchFolder folder;
  const fs::path source = folder / "large.mkv";
  // Lossless pictures and 640 kb/s AC-3: a few MB of video and some 800 KB of audio.
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=10", "-f", "lavfi", "-i",
              "sine=sample_rate=48000:duration=10", "-ac", "2", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0",
              "-c:a", "ac3", "-b:a", "640k", source.string()});
  const std::vector<test::StreamProbe> probed = test::probe_streams(source);
  // The lookups below use streams 0 and 1 of this list, so both have to be there.
  ASSERT_EQ(probed.size(), 2u);

  std::atomic<int> reads{0};
  // Starts so high that no read fails in the first run, which merely counts the reads of the
  // source. The second run uses the same hook with a lower limit.
  std::atomic<int> limit{1 << 30};
  media::ffmpeg::set_input_read_hook([&](const fs::path& path) { return path == source && ++reads > limit; });
  const std::string report =
      to_json(media::convert::demultiplex_elementary_streams(source.string(), (folder / "film.h264").string()));
  ASSERT_EQ(status(report), "PASSED") << report;
  int found = 0;
  for (const auto& [name, source_stream] : {std::pair{"film.h264", 0}, std::pair{"film-audio1.ac3", 1}}) {
    const std::vector<test::StreamProbe> written = test::probe_streams(folder / name);
    ASSERT_EQ(written.size(), 1u) << name;
    EXPECT_EQ(written[0].packets, probed[static_cast<std::size_t>(source_stream)].packets) << name;
    // The bound is 524288 bytes. The audio, the smaller output, comes to 640000 / 8 * 10 = 800000
    // bytes.
    EXPECT_GT(fs::file_size(folder / name), std::uintmax_t{1} << 19) << name;
    found += written[0].packets;
  }
  // The report counts the packets of both outputs together, so it is compared with their sum.
  EXPECT_EQ(core::json_int(report, "packets", -1), found);

  // A new stem is needed: film-audio1.ac3 from the first run would have the second one refused
  // before it read any packets.
  folder.write("late.h264", "kept");
  // The limit has to be derived before the counter is reset. If the first run took 100 reads, the
  // second fails from its 51st on, halfway through the same work.
  limit = reads / 2;
  reads = 0;
  const std::string failed =
      to_json(media::convert::demultiplex_elementary_streams(source.string(), (folder / "late.h264").string()));
  // Cleared before the checks, as the hook refers to locals of this test and would outlive them.
  media::ffmpeg::set_input_read_hook({});
  EXPECT_EQ(reason(failed), "elementary packet or trailer write failed") << failed;
  EXPECT_EQ(test::read_file(folder / "late.h264"), "kept");
  EXPECT_FALSE(fs::exists(folder / "late-audio1.ac3"));
  EXPECT_EQ(leftovers(folder), std::vector<std::string>{});
}

// The delivery moves all outputs or none: a move that fails at any place puts
// back every file that stood at a final path and removes new ones.
TEST(StagedDelivery, AllOrNothing) {
  // -1 lets every move succeed; 0, 1 and 2 make the move at that index fail, so the undo is tried
  // with none, one and two outputs already moved.
  for (int failing = -1; failing < 3; ++failing) {
    SCOPED_TRACE(failing);
    test::ScratchFolder folder;
    std::vector<media::convert::StagedOutput> outputs;
    for (int i = 0; i < 3; ++i) {
      const std::string n = std::to_string(i);
      // Each output pairs the staging file with its final path.
      outputs.push_back({folder.write("stage" + n, "new " + n), folder / ("final" + n)});
    }
    // final0 and final2 exist beforehand and final1 does not, so undoing has to restore old files
    // as well as remove a new one.
    folder.write("final0", "old 0");
    folder.write("final2", "old 2");
    // The second name keeps hold of the original file, so the checks can tell whether that file
    // came back or a copy of it.
    ASSERT_EQ(::link((folder / "final2").c_str(), (folder / "other-link").c_str()), 0);
    const bool delivered = media::convert::deliver_staged_outputs(
        outputs, [failing](const media::convert::StagedOutput& output, std::size_t index) {
          // For the failing index the real move is not even called, so that staging file stays
          // where it was. The others are renamed for real.
          return static_cast<int>(index) != failing && media::convert::rename_staged_output(output, index);
        });
    EXPECT_EQ(delivered, failing < 0);
    if (delivered) {
      // The exact list shows that the staging names are gone and that no backup of a replaced file
      // is left over.
      EXPECT_EQ(folder.entries(), (std::vector<std::string>{"final0", "final1", "final2", "other-link"}));
      for (int i = 0; i < 3; ++i) EXPECT_EQ(test::read_file(folder / ("final" + std::to_string(i))), "new " + std::to_string(i));
      // The replaced file itself is untouched, only unnamed at the final path.
      EXPECT_EQ(test::read_file(folder / "other-link"), "old 2");
      continue;
    }
    EXPECT_EQ(test::read_file(folder / "final0"), "old 0");
    EXPECT_FALSE(fs::exists(folder / "final1"));
    EXPECT_EQ(test::read_file(folder / "final2"), "old 2");
    // The struct keyword is needed because a function of the same name hides the type.
    struct stat final2 {};
    struct stat link {};
    ASSERT_EQ(::stat((folder / "final2").c_str(), &final2), 0);
    ASSERT_EQ(::stat((folder / "other-link").c_str(), &link), 0);
    // The same inode means the original file is back at its path, not a new file with equal
    // contents.
    EXPECT_EQ(final2.st_ino, link.st_ino);
    // Exactly two names: final2 and other-link. A backup name left behind by the undo would raise
    // the count to three.
    EXPECT_EQ(final2.st_nlink, 2u);
    // The staging files not moved are still their owner's to remove.
    for (int i = failing; i < 3; ++i) EXPECT_TRUE(fs::exists(folder / ("stage" + std::to_string(i))));
  }
}

// Staging names keep their form and never repeat within a process.
TEST(StageNames, FormAndFreshCounts) {
  // Both calls get the same arguments, so the difference between the names has to come from the
  // count in them.
  const std::string first = media::convert::temporary_mkv("Work/film.mp4", "container-stage");
  const std::string second = media::convert::temporary_mkv("Work/film.mp4", "container-stage");
  EXPECT_NE(first, second);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The extension of the output is dropped before the marker is added.
  EXPECT_EQ(first.rfind("Work/film.veltrane-container-stage-", 0), 0u) << first;
  EXPECT_EQ(first.substr(first.size() - 4), ".mkv");
  // A bare name without folder or extension must not gain a folder part.
  EXPECT_EQ(media::convert::temporary_mkv("film", "container-stage").rfind("film.veltrane-container-stage-", 0), 0u);
  // The count is passed in here, so the full name can be compared. Just the last extension goes:
  // b.c.h264 keeps b.c as its stem.
  EXPECT_EQ(media::convert::stage_sibling_name("a/b.c.h264", "elementary", 42, ".h264"),
            fs::path("a/b.c.veltrane-elementary-42.h264"));
}

// ---- Whole-file and selected-stream exports ----

TEST(ContainerExport, WritesEachRouteWithTheExportsOwnStatus) {
  // A step that passed inside a failed export never makes the export look passed.
  const core::StepOutcome stage = core::finished_step(true, "{\"status\":\"PASSED\"}");
  struct Case {
    media::convert::ContainerExportRoute route;
    core::StepStatus status;
    std::optional<media::convert::ContainerRemuxReport> remux;
    std::string expected;
  };
  // Sets two fields and leaves the rest, so the expected text in the last row also pins the
  // defaults, such as a file validation that was not requested.
  media::convert::ContainerRemuxReport remuxed;
  remuxed.status = core::StepStatus::passed;
  remuxed.container = media::convert::OutputContainer::mp4;
  const std::string refusal = "{\"schema\":\"container-remux-v1\",\"status\":\"FAILED\",\"reason\":\"no\"}";
  // The refused route prints the remux report alone and the Matroska route the copy step's report
  // alone. The other two wrap the step reports in an export report, whose status comes from the
  // export even where the embedded step says PASSED.
  const Case cases[] = {
      {media::convert::ContainerExportRoute::refused, core::StepStatus::failed,
       media::convert::unsupported_report("no"), refusal},
      {media::convert::ContainerExportRoute::matroska, core::StepStatus::passed, std::nullopt,
       "{\"status\":\"PASSED\"}"},
      {media::convert::ContainerExportRoute::stage_failed, core::StepStatus::failed, std::nullopt,
       "{\"schema\":\"container-export-v1\",\"status\":\"FAILED\",\"reason\":\"Matroska render stage failed\","
       "\"stage_report\":{\"status\":\"PASSED\"}}"},
      {media::convert::ContainerExportRoute::two_step, core::StepStatus::failed,
       media::convert::unsupported_report("no"),
       "{\"schema\":\"container-export-v1\",\"status\":\"FAILED\",\"container\":\"mp4\",\"smart_copy\":true,"
       "\"stage_report\":{\"status\":\"PASSED\"},\"remux_report\":" +
           refusal + "}"},
      {media::convert::ContainerExportRoute::two_step, core::StepStatus::passed, remuxed,
       "{\"schema\":\"container-export-v1\",\"status\":\"PASSED\",\"container\":\"mp4\",\"smart_copy\":true,"
       "\"stage_report\":{\"status\":\"PASSED\"},\"remux_report\":{\"schema\":\"container-remux-v1\",\"status\":"
       "\"PASSED\",\"container\":\"mp4\",\"smart_copy\":true,\"file_validation\":\"NOT_REQUESTED\","
       "\"write_checks\":\"PASSED\"}}"},
  };
  for (const Case& c : cases) {
    media::convert::ContainerExportReport report;
    report.route = c.route;
    report.status = c.status;
    report.container = media::convert::OutputContainer::mp4;
    // Every row gets the passed step, also the refused route, whose expected text shows that it is
    // left out there.
    report.copy = stage;
    report.remux = c.remux;
    EXPECT_EQ(to_json(report), c.expected);
  }
}

// Looks for the key directly followed by an object that opens with its schema, so a report
// embedded as an escaped string or as null does not count.
bool embeds_object(const std::string& report, const std::string& key) {
  return report.find("\"" + key + "\":{\"schema\":") != std::string::npos;
}

// Every route of the export, by the report it returns; nothing of the run is
// left beside the output afterwards.
TEST(ContainerExport, RoutesByOutputAndSource) {
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.audio = {track(test::AudioCodec::ac3), track(test::AudioCodec::aac)};
  const fs::path clip = folder / "clip.mkv";
  test::make_test_clip(clip, options);
  test::ClipOptions broadcast;
  broadcast.audio = {track(test::AudioCodec::mp2)};
  test::make_test_clip(folder / "plain.ts", broadcast);
  const fs::path teletext = folder / "teletext.ts";
  test::add_teletext_streams(folder / "plain.ts", teletext, {test::TeletextTrack{}});
  folder.write("taken.mkv", "kept");
  // Stands where the third stream of the clip would go if it were exported to exp.aac: the video
  // takes the requested name and the audio follows as exp-audio1.ac3 and exp-audio2.aac.
  folder.write("exp-audio2.aac", "my own notes");
  const fs::path not_a_file = folder / "folder.mkv";
  fs::create_directory(not_a_file);

  // An empty selection, which the export refuses. Exporting the whole file is chosen by a null
  // pointer in the table, not by this list.
  const std::vector<std::uint64_t> all;
  // On the teletext source this drops the teletext, which is stream 2. On the clip the same
  // indexes keep video and AC-3 and drop the AAC.
  const std::vector<std::uint64_t> without_teletext{0, 1};
  const std::vector<std::uint64_t> every_stream{0, 1, 2};
  struct Case {
    const char* name;
    fs::path input;
    const char* output;
    const std::vector<std::uint64_t>* selection;  // null: export_media
    std::string schema;
    std::string status;
    // An empty text is found in every report, so a row without a check passes this test.
    std::string check;  // a text the report holds
    std::vector<std::string> codecs;  // of the delivered file, when it passed
  };
  // The schema shows the route. Other containers are reached through a Matroska stage, so teletext
  // fails on the way to MP4. From transport stream to transport stream the export remuxes directly
  // and keeps it, and once the selection leaves teletext out, the two-step route works again.
  const Case cases[] = {
      {"letter case only", clip, "CLIP.MKV", nullptr, "container-remux-v1", "FAILED",
       "\"reason\":\"input and output paths are identical\"", {}},
      {"unsupported extension", clip, "out.xyz", nullptr, "container-remux-v1", "FAILED",
       "\"reason\":\"unsupported output extension\"", {}},
      {"matroska", clip, "out.mkv", nullptr, "export-report-v1", "PASSED", "", {"h264", "ac3", "aac"}},
      {"existing matroska", clip, "taken.mkv", nullptr, "export-report-v1", "FAILED", "Choose a new output filename",
       {}},
      {"mp4", clip, "out.mp4", nullptr, "container-export-v1", "PASSED", "\"container\":\"mp4\"",
       {"h264", "ac3", "aac"}},
      {"m2ts", clip, "out.m2ts", nullptr, "container-export-v1", "PASSED", "\"container\":\"mpegts\"",
       {"h264", "ac3", "aac"}},
      {"elementary", clip, "out.h264", nullptr, "container-export-v1", "PASSED",
       "\"remux_report\":{\"schema\":\"elementary-demultiplex-v1\",\"status\":\"PASSED\"", {"h264"}},
      {"elementary beside a user's file at a sibling's name", clip, "exp.aac", nullptr, "container-remux-v1",
       "FAILED",
       "\"reason\":\"" + core::json_escape(core::derived_name_refusal(folder / "exp-audio2.aac", folder / "exp.aac")),
       {}},
      // Refused before the selection's stage is written, as the whole file is.
      {"selected elementary beside a user's file at a sibling's name", clip, "exp.aac", &every_stream,
       "container-remux-v1", "FAILED",
       "\"reason\":\"" + core::json_escape(core::derived_name_refusal(folder / "exp-audio2.aac", folder / "exp.aac")),
       {}},
      {"selected to mp4", clip, "two.mp4", &without_teletext, "container-export-v1", "PASSED",
       "\"stage_report\":{\"schema\":\"selected-stream-export-v1\"", {"h264", "ac3"}},
      {"teletext kept in a transport stream", teletext, "teletext-out.ts", nullptr, "container-remux-v1", "PASSED", "",
       {"h264", "mp2", "dvb_teletext"}},
      {"teletext to mp4", teletext, "teletext-out.mp4", nullptr, "container-export-v1", "FAILED",
       "\"reason\":\"Matroska render stage failed\",\"detail\":\"Matroska cannot store DVB teletext.", {}},
      // A failed stage names its cause beside the reason.
      {"folder as input", not_a_file, "from-folder.mp4", nullptr, "container-export-v1", "FAILED",
       "\"reason\":\"Matroska render stage failed\",\"detail\":\"input " + not_a_file.string() +
           " is a folder, not a file\",\"stage_report\":{",
       {}},
      {"folder as input, selected", not_a_file, "from-folder.mp4", &without_teletext, "container-export-v1", "FAILED",
       "\"detail\":\"input " + not_a_file.string() + " is a folder, not a file\",\"stage_report\":{", {}},
      {"output folder missing", clip, "absent/out.mp4", nullptr, "container-export-v1", "FAILED",
       "\"detail\":\"output open failed: No such file or directory\"", {}},
      {"teletext left out", teletext, "chosen.ts", &without_teletext, "container-export-v1", "PASSED", "",
       {"h264", "mp2"}},
      {"empty selection", clip, "none.mp4", &all, "container-export-v1", "FAILED",
       "selection requires at least one valid media stream index", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path output = folder / c.output;
    const std::string report = c.selection == nullptr
                                   ? to_json(media::convert::export_media(c.input.string(), output.string(), {}, true))
                                   : to_json(media::convert::export_media_selected_streams(
                                         c.input.string(), output.string(), *c.selection, {}, true));
    EXPECT_EQ(core::json_string(report, "schema"), c.schema) << report;
    EXPECT_EQ(status(report), c.status) << report;
    EXPECT_NE(report.find(c.check), std::string::npos) << report;
    // The checks above search for text and would also match in a malformed report. Parsing it
    // whole catches wrong nesting or escaping of the embedded reports.
    EXPECT_TRUE(test::parse_json(report).has_value()) << report;
    // A passed export under this schema ran both steps, so both of their reports have to be there
    // as objects.
    if (c.schema == "container-export-v1" && c.status == "PASSED") {
      EXPECT_TRUE(embeds_object(report, "stage_report") && embeds_object(report, "remux_report")) << report;
    }
    if (c.status == "PASSED") {
      std::vector<std::string> codecs;
      // Collected in stream order, so the comparison covers order as well as presence.
      for (const test::StreamProbe& stream : test::probe_streams(output)) codecs.push_back(stream.codec_name);
      EXPECT_EQ(codecs, c.codecs);
    } else if (c.output != std::string("taken.mkv")) {
      // This includes CLIP.MKV from the first row, so the test expects a file system that tells
      // letter case apart. taken.mkv is left out because it stood there before; its contents are
      // checked after the loop.
      EXPECT_FALSE(fs::exists(output));
    }
    EXPECT_EQ(leftovers(folder), std::vector<std::string>{});
  }
  EXPECT_EQ(test::read_file(folder / "taken.mkv"), "kept");
  EXPECT_EQ(test::read_file(folder / "exp-audio2.aac"), "my own notes");
  // The sibling whose name was free must not appear either when another one is blocked.
  EXPECT_FALSE(fs::exists(folder / "exp-audio1.ac3"));
}

// Sources only the staged inputs make copyable: LATM audio and MP4 timed
// text reach an MP4 output normalised, and a staged input's refusal is the
// export's reason.
TEST(ContainerExport, StagedInputs) {
  test::ScratchFolder folder;
  test::ClipOptions latm;
  latm.audio = {track(test::AudioCodec::aac)};
  // Packs the AAC audio of the transport stream as LATM, a form an MP4 output cannot take over as
  // it is.
  latm.aac_latm = true;
  const fs::path loas = folder / "loas.ts";
  test::make_test_clip(loas, latm);
  const fs::path timed_text = folder / "timed_text.mp4";
  test::ClipOptions text;
  text.audio = {track(test::AudioCodec::aac)};
  text.subtitles = {{100, 300, "Hello there"}, {500, 400, "Second line"}};
  test::make_test_clip(timed_text, text);

  const std::string from_loas =
      to_json(media::convert::export_media(loas.string(), (folder / "loas.mp4").string(), {}, true));
  EXPECT_EQ(status(from_loas), "PASSED") << from_loas;
  // Required before stream 1 is read below. FFmpeg names the packed form aac_latm, so plain aac
  // shows that the audio was converted on the way.
  ASSERT_EQ(test::probe_streams(folder / "loas.mp4").size(), 2u);
  EXPECT_EQ(test::probe_streams(folder / "loas.mp4")[1].codec_name, "aac");

  const std::string from_text =
      to_json(media::convert::export_media(timed_text.string(), (folder / "text.mp4").string(), {}, true));
  EXPECT_EQ(status(from_text), "PASSED") << from_text;
  // The subtitle is searched for by codec, so the test does not depend on its position in the
  // output.
  bool subtitle = false;
  for (const test::StreamProbe& stream : test::probe_streams(folder / "text.mp4")) {
    subtitle = subtitle || stream.codec_name == "mov_text";
  }
  EXPECT_TRUE(subtitle);

  // A stream the source lacks is no stream of the subtitle staging.
  const std::string refused = to_json(media::convert::export_media_selected_streams(
      timed_text.string(), (folder / "none.mp4").string(), {0, 9}, {}, true));
  // Stream 0 exists and 9 does not, and one bad index is enough. The report has the form of a
  // plain refusal, not that of an export whose Matroska stage failed.
  EXPECT_EQ(refused, "{\"schema\":\"container-remux-v1\",\"status\":\"FAILED\",\"reason\":\"Invalid selected "
                     "media stream for subtitle staging\"}");
  EXPECT_EQ(leftovers(folder), std::vector<std::string>{});
}

}  // namespace
