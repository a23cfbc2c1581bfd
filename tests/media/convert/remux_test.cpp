// The container remux: its timestamp and option rules, refusals, copies into
// every output container, metadata, chapters, subtitles, and what a failure
// leaves behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "cli/mkv_fixtures.h"
#include "core/loose_json_readers.h"
#include "media/convert/container_export.h"
#include "media/convert/media_joiner.h"
#include "media/convert/movie_in_front.h"
#include "media/convert/remux_audit.h"
#include "media/convert/remux_following_audit.h"
#include "media/convert/remux_media_container.h"
#include "media/convert/remux_metadata.h"
#include "media/convert/remux_timing.h"
#include "media/copy/copy_attributes.h"
#include "media/copy/delivered_picture_times.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/output_chapters.h"
#include "media/range/range_export.h"
#include "platform/files.h"
#include "tests/core/forked_child.h"
#include "tests/support/broadcast_streams.h"
#include "tests/support/media_copy.h"
#include "tests/support/sample_entries.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/support/test_process.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace fs = std::filesystem;
using namespace veltrane;
using media::convert::OutputContainer;

namespace {

constexpr std::int64_t kNone = media::convert::RemuxPacketTimes::none;

std::string reason(const std::string& report) { return core::json_string(report, "reason"); }
std::string status(const std::string& report) { return core::json_string(report, "status"); }
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
std::string probe_text(const fs::path& path, const std::string& entries) {
  return test::run_ffprobe({"-show_entries", entries, "-of", "default=nw=1", path.string()});
}

// Whole-file remux with nothing but the container changed.
std::string remux(const fs::path& input, const fs::path& output, bool validate = false, bool in_band = false) {
  return to_json(media::convert::remux_media_container(input.string(), output.string(), {}, {}, {}, nullptr, in_band,
                                                       validate, nullptr));
}

test::AudioTrack track(test::AudioCodec codec, int sample_rate = 48000) {
  test::AudioTrack audio;
  audio.codec = codec;
  audio.sample_rate = sample_rate;
  return audio;
}

fs::path clip(const test::ScratchFolder& folder, const std::string& name, test::VideoCodec video,
              std::vector<test::AudioTrack> audio, int b_frames = 0) {
  const fs::path path = folder / name;
  test::ClipOptions options;
  options.video = video;
  options.frames = 24;
  options.gop = 12;
  options.b_frames = b_frames;
  options.audio = std::move(audio);
  test::make_test_clip(path, options);
  return path;
}

// `upright` copied with a display matrix turning its pictures by 90 degrees.
fs::path rotated_copy(const fs::path& upright, const fs::path& rotated) {
  const test::ProgramRun made = test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", upright.string(),
                                                   "-c", "copy", "-metadata:s:v:0", "rotate=90", rotated.string()});
  if (made.exit_code != 0) throw std::runtime_error("rotated copy: " + made.err);
  return rotated;
}

// The top-level boxes of an MP4 or MOV file, in file order: type, offset, size
// (read header by header, for sparse files of gigabytes too).
struct TopBox {
  std::string type;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};
std::vector<TopBox> top_level(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::uint64_t file_size = fs::file_size(path);
  const auto number = [](const char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
  };
  std::vector<TopBox> boxes;
  for (std::uint64_t at = 0; file_size - at >= 8;) {
    char head[16] = {};
    in.seekg(static_cast<std::streamoff>(at));
    in.read(head, static_cast<std::streamsize>(std::min<std::uint64_t>(16, file_size - at)));
    std::uint64_t size = number(head, 4);
    if (size == 1) size = number(head + 8, 8);
    if (size == 0) size = file_size - at;
    if (size < 8 || size > file_size - at) return {};
    boxes.push_back({std::string(head + 4, 4), at, size});
    at += size;
  }
  return boxes;
}

std::vector<std::string> top_level_boxes(const fs::path& path) {
  std::vector<std::string> types;
  for (const TopBox& box : top_level(path)) types.push_back(box.type);
  return types;
}

// The bytes of the movie box.
std::string movie_bytes(const fs::path& path) {
  for (const TopBox& box : top_level(path)) {
    if (box.type != "moov") continue;
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(box.offset));
    std::string bytes(box.size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }
  return {};
}

// True when the movie box comes before the first media data box.
bool movie_in_front(const fs::path& path) {
  const std::vector<std::string> types = top_level_boxes(path);
  const auto movie = std::find(types.begin(), types.end(), "moov");
  return movie != types.end() && movie < std::find(types.begin(), types.end(), "mdat");
}

// Digests of every packet with its times, as the ffmpeg program copies them (framemd5).
std::string copied_packet_digests(const fs::path& path) {
  const test::ProgramRun run = test::run_program(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", path.string(), "-map", "0", "-c", "copy", "-f", "framemd5", "-"});
  if (run.exit_code != 0) throw std::runtime_error("framemd5: " + run.err);
  std::string lines;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("#")) lines += line + "\n";
  }
  return lines;
}

// ffprobe's description of the streams and the file, sizes and bit rates left out.
std::string probed_tables(const fs::path& path) {
  std::istringstream in(test::run_ffprobe({"-v", "error", "-show_streams", "-show_format", path.string()}));
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("filename=") && !line.starts_with("size=") && !line.starts_with("bit_rate=")) kept += line + "\n";
  }
  return kept;
}

}  // namespace

// A file muxed with its movie box at the end gets it in front of the media
// data: by blocks inserted at its start where the file system allows, else by
// a rewrite (as on file systems that refuse the insertion). Either way the
// packets and tables are those of the muxer's own "+faststart", ffprobe reads
// the file cleanly, and a remux into MP4 or MOV (its audit reading the moved
// file) gives the same packets by both routes.
TEST(RemuxMediaContainer, PutsTheMovieInFront) {
  test::ScratchFolder folder;
  const fs::path source = clip(folder, "src.mkv", test::VideoCodec::h264, {track(test::AudioCodec::aac)}, 2);
  struct Restore {
    ~Restore() { platform::simulate_file_system_limits({}); }
  } restore;
  for (const std::string extension : {".mp4", ".mov"}) {
    const fs::path faststart = folder / ("faststart" + extension);
    const test::ProgramRun made = test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source.string(),
                                                     "-map", "0", "-c", "copy", "-movflags", "+faststart",
                                                     faststart.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    std::vector<std::string> remuxed;
    for (const bool insertion : {true, false}) {
      SCOPED_TRACE(extension + (insertion ? " inserted where the file system allows" : " rewritten"));
      platform::simulate_file_system_limits({.no_front_insertion = !insertion});
      const fs::path at_end = folder / ((insertion ? "insert" : "rewrite") + extension);
      const test::ProgramRun muxed = test::run_program(
          {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source.string(), "-map", "0", "-c", "copy", at_end.string()});
      ASSERT_EQ(muxed.exit_code, 0) << muxed.err;
      ASSERT_FALSE(movie_in_front(at_end));
      const media::convert::MovieInFront placed = media::convert::put_movie_in_front(at_end);
      ASSERT_TRUE(placed.passed) << placed.failure;
      if (!insertion) {
        EXPECT_FALSE(placed.inserted);
      }
      const std::vector<std::string> boxes = top_level_boxes(at_end);
      ASSERT_GE(boxes.size(), 3U);
      EXPECT_EQ(boxes[0], "ftyp");
      EXPECT_EQ(boxes[1], "moov");
      // Inserted blocks end in a "free" box over the old file type box.
      if (placed.inserted) {
        EXPECT_EQ(boxes[2], "free");
      }
      EXPECT_TRUE(movie_in_front(at_end));
      EXPECT_EQ(copied_packet_digests(at_end), copied_packet_digests(faststart));
      EXPECT_EQ(probed_tables(at_end), probed_tables(faststart));
      const test::ProgramRun probed = test::run_program(
          {"ffprobe", "-v", "error", "-show_packets", "-show_streams", at_end.string()});
      EXPECT_EQ(probed.exit_code, 0);
      EXPECT_EQ(probed.err, "");
      // A movie already in front stays as it is.
      const std::string placed_bytes = test::read_file(at_end);
      ASSERT_TRUE(media::convert::put_movie_in_front(at_end).passed);
      EXPECT_EQ(test::read_file(at_end), placed_bytes);

      const fs::path output = folder / ((insertion ? "remux-insert" : "remux-rewrite") + extension);
      ASSERT_EQ(status(remux(source, output, true)), "PASSED");
      EXPECT_TRUE(movie_in_front(output));
      remuxed.push_back(copied_packet_digests(output));
    }
    EXPECT_EQ(remuxed[0], remuxed[1]);
  }
}

// Chunk offsets that pass 32 bits once the movie is in front are written as
// "co64": a file whose media data ends 100 bytes below 4 GiB (a sparse "free"
// box before it) gets them by the insertion, with the packets of the file it
// was padded from.
TEST(RemuxMediaContainer, MovieInFrontWidensChunkOffsets) {
  test::ScratchFolder folder;
  {
    // Only where the file system inserts blocks: the rewrite would write the 4 GiB.
    const fs::path probe = folder / "probe.bin";
    std::ofstream(probe, std::ios::binary) << std::string(8192, 'x');
    const int fd = ::open(probe.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const bool inserts = platform::insert_file_front(fd, 1).outcome == platform::FrontInsertion::Outcome::inserted;
    ::close(fd);
    if (!inserts) GTEST_SKIP() << "the scratch folder's file system inserts no blocks";
  }
  const fs::path source = clip(folder, "src.mkv", test::VideoCodec::h264, {track(test::AudioCodec::aac)}, 2);
  const fs::path at_end = folder / "end.mp4";
  const test::ProgramRun muxed = test::run_program(
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source.string(), "-map", "0", "-c", "copy", at_end.string()});
  ASSERT_EQ(muxed.exit_code, 0) << muxed.err;
  const std::vector<TopBox> boxes = top_level(at_end);
  ASSERT_EQ(top_level_boxes(at_end), (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
  const std::string original = test::read_file(at_end);
  // ftyp, a "free" box of `pad` bytes, the rest as written with every chunk offset moved by `pad`.
  const std::uint64_t media_end = boxes[2].offset + boxes[2].size;
  const std::uint64_t pad = (std::uint64_t{1} << 32) - 100 - media_end;
  std::string movie = original.substr(boxes[3].offset);
  int tables = 0;
  for (std::size_t at = movie.find("stco"); at != std::string::npos; at = movie.find("stco", at + 4), ++tables) {
    const auto byte = [&movie](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(movie[i])); };
    const std::uint32_t count = (byte(at + 8) << 24) | (byte(at + 9) << 16) | (byte(at + 10) << 8) | byte(at + 11);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t entry = at + 12 + i * 4;
      const std::uint64_t moved = ((byte(entry) << 24) | (byte(entry + 1) << 16) | (byte(entry + 2) << 8) | byte(entry + 3)) + pad;
      ASSERT_LT(moved, std::uint64_t{1} << 32);
      for (int k = 0; k < 4; ++k) movie[entry + k] = static_cast<char>(moved >> (24 - 8 * k));
    }
  }
  ASSERT_EQ(tables, 2);
  const fs::path padded = folder / "padded.mp4";
  {
    std::ofstream out(padded, std::ios::binary);
    out << original.substr(0, boxes[1].offset);
    const char header[8] = {static_cast<char>(pad >> 24), static_cast<char>(pad >> 16), static_cast<char>(pad >> 8),
                            static_cast<char>(pad), 'f', 'r', 'e', 'e'};
    out.write(header, 8);
    out.seekp(static_cast<std::streamoff>(boxes[1].offset + pad));
    out << original.substr(boxes[1].offset, boxes[3].offset - boxes[1].offset) << movie;
  }
  ASSERT_EQ(copied_packet_digests(padded), copied_packet_digests(at_end));
  ASSERT_EQ(movie_bytes(padded).find("co64"), std::string::npos);

  const media::convert::MovieInFront placed = media::convert::put_movie_in_front(padded);
  ASSERT_TRUE(placed.passed) << placed.failure;
  EXPECT_TRUE(placed.inserted);
  EXPECT_TRUE(movie_in_front(padded));
  const std::string widened = movie_bytes(padded);
  EXPECT_EQ(widened.find("stco"), std::string::npos);
  EXPECT_NE(widened.find("co64"), std::string::npos);
  EXPECT_EQ(copied_packet_digests(padded), copied_packet_digests(at_end));
  const test::ProgramRun probed =
      test::run_program({"ffprobe", "-v", "error", "-show_packets", "-show_streams", padded.string()});
  EXPECT_EQ(probed.exit_code, 0);
  EXPECT_EQ(probed.err, "");
}

TEST(RemuxTiming, RepairsDecodeTimestamps) {
  struct Case {
    const char* name;
    media::convert::RemuxPacketTimes in;
    std::optional<std::int64_t> last;
    bool reordered;
    std::int64_t delay;
    bool ok;
    std::int64_t pts, dts;
  };
  const Case cases[] = {
      {"rising kept", {300, 200, 100}, 100, false, 0, true, 300, 200},
      {"missing pts takes dts", {kNone, 200, 100}, 100, false, 0, true, 200, 200},
      {"step back raised, pts moved", {150, 90, 100}, 100, false, 0, true, 260, 200},
      {"equal raised by one without duration", {100, 100, 0}, 100, false, 0, true, 101, 101},
      {"reordered first: pts - delay x d", {5005, kNone, 1001}, std::nullopt, true, 2, true, 5005, 3003},
      {"reordered later: last + d", {9009, kNone, 1001}, 3003, true, 2, true, 9009, 4004},
      {"reordered without pts", {kNone, kNone, 1001}, std::nullopt, true, 2, true, 0, 0},
      {"plain without dts", {kNone, kNone, 10}, 50, false, 0, true, 60, 60},
      {"dts above pts pulls pts", {40, kNone, 10}, 50, false, 0, true, 60, 60},
      {"last + d overflows", {0, 0, 10}, INT64_MAX - 5, false, 0, false, 0, 0},
      {"pts moved past the range", {INT64_MAX - 1, 0, 100}, 1000, false, 0, false, 0, 0},
      {"delay x d overflows", {0, kNone, INT64_MAX / 2}, std::nullopt, true, 3, false, 0, 0},
      {"pts - delay x d below the range", {INT64_MIN + 10, kNone, 100}, std::nullopt, true, 2, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    media::convert::RemuxPacketTimes times = c.in;
    ASSERT_EQ(media::convert::repair_remux_timestamps(times, c.last, c.reordered, c.delay), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(times.pts, c.pts);
    EXPECT_EQ(times.dts, c.dts);
  }
}

// Millisecond times of a work file go back to the source's clock: on the
// picture grid anchored at the first picture, exactly; a clock as coarse as an
// AVI's 1/25 is refined so that a first picture off its ticks keeps its place;
// a millisecond clock whose ticks make no whole picture is divided onto the
// rate's grid; a time off the grid keeps its own.
TEST(RemuxTiming, RestoresTheSourceClock) {
  struct Case {
    const char* name;
    AVRational clock, rate;
    std::vector<std::int64_t> ms;
    AVRational restored_clock;
    std::vector<std::int64_t> ticks;
  };
  const Case cases[] = {
      {"29.97 on its 1/30000 clock", {1, 30000}, {30000, 1001}, {0, 33, 67, 100, 133}, {1, 30000},
       {0, 1001, 2002, 3003, 4004}},
      {"25 on an AVI's 1/25, first picture 14 ms in", {1, 25}, {25, 1}, {14, 54, 94, 134}, {1, 10000},
       {140, 540, 940, 1340}},
      {"a picture off the grid keeps its time", {1, 12800}, {25, 1}, {0, 40, 100, 120}, {1, 12800},
       {0, 512, 1280, 1536}},
      {"29.97 from milliseconds onto its exact grid", {1, 1000}, {30000, 1001}, {0, 33, 67, 100, 133},
       {1, 30000}, {0, 1001, 2002, 3003, 4004}},
      {"30 from milliseconds: 400 of 1/12000", {1, 1000}, {30, 1}, {0, 33, 67, 100}, {1, 12000},
       {0, 400, 800, 1200}},
      {"a varying rate's average keeps a tenth of a millisecond, its times their own", {1, 1000},
       {650000, 21689}, {0, 20, 60, 140}, {1, 10000}, {0, 200, 600, 1400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    media::convert::VideoClockRestore restore(c.clock, c.rate);
    ASSERT_TRUE(restore.usable());
    EXPECT_EQ(av_cmp_q(restore.clock(), c.restored_clock), 0);
    std::vector<std::int64_t> ticks;
    for (const std::int64_t t : c.ms) ticks.push_back(restore.restore(t, AVRational{1, 1000}));
    EXPECT_EQ(ticks, c.ticks);
  }
}

// Audio from milliseconds back onto its samples: its first packet on the
// first picture, or a whole frame of priming before it, where its
// millisecond lies within the rounding of that; any other start keeps its
// own time, and the packets after it follow sample after sample.
TEST(RemuxTiming, PlacesTheFirstAudioPacketByThePictures) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> ms;
    std::vector<std::int64_t> samples;
  };
  const Case cases[] = {
      {"one AAC frame of priming hidden before the first picture", {57, 80, 103}, {2504, 3528, 4552}},
      {"starting with the first picture", {80, 103}, {3528, 4552}},
      {"half a frame before it keeps its own time", {69, 92}, {3043, 4067}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    media::convert::AudioClockRestore restore(44100);
    restore.start_with_pictures(3528);  // 80 ms
    std::vector<std::int64_t> samples;
    for (const std::int64_t t : c.ms) samples.push_back(restore.restore(t, AVRational{1, 1000}, 1024, 0));
    EXPECT_EQ(samples, c.samples);
  }
}

// Audio laid in whole frames for MP4 and MOV, whose readers decode every
// packet whole: a partial frame in the middle (where two inputs met) pushes
// what follows later; a packet that would start more than half a frame after
// its own time is left out (-1), one within half a frame follows back to back,
// and each packet plays up to where its samples end by their times. Without
// whole frames the samples follow their own lengths.
TEST(RemuxTiming, LaysAudioInWholeFramesWithinHalfAFrame) {
  struct Case {
    const char* name;
    bool whole;
    std::vector<std::int64_t> ms, played;
    std::vector<std::int64_t> samples, plays;
  };
  const Case cases[] = {
      {"a frame of 272 samples: the next goes", true, {0, 23, 46, 53, 76}, {1024, 1024, 272, 1024, 1024},
       {0, 1024, 2048, -1, 3072}, {1024, 1024, 272, -1, 1024}},
      {"a frame of 900 samples: the next follows it", true, {0, 23, 46, 67}, {1024, 1024, 900, 1024},
       {0, 1024, 2048, 3072}, {1024, 1024, 900, 900}},
      {"samples after samples", false, {0, 23, 46, 53}, {1024, 1024, 272, 1024}, {0, 1024, 2048, 2320},
       {1024, 1024, 272, 1024}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    media::convert::AudioClockRestore restore(44100);
    if (c.whole) restore.lay_whole_frames();
    std::vector<std::int64_t> samples;
    std::vector<std::int64_t> plays;
    for (std::size_t i = 0; i < c.ms.size(); ++i) {
      const std::int64_t at = restore.restore(c.ms[i], AVRational{1, 1000}, c.played[i], 0, 1024);
      samples.push_back(restore.left_out() ? -1 : at);
      plays.push_back(restore.left_out() ? -1 : restore.played());
    }
    EXPECT_EQ(samples, c.samples);
    EXPECT_EQ(plays, c.plays);
  }
}

// A stream's times on its constant rate's exact grid: where every time lies
// within half a tick of the next point of one grid of the rate (the grid's
// start between the rounded times), they go to its points on the rate's own
// clock (else the clock divided until a picture is whole), the last
// picture's duration to whole
// pictures; a clock that holds the rate, a time off the grid, a picture left
// out or a varying rate keep their own.
TEST(RemuxTiming, PutsConstantRatesOnTheirGrid) {
  struct Case {
    const char* name;
    AVRational clock, rate;
    std::vector<std::int64_t> pts;
    std::optional<std::int64_t> last_duration;
    AVRational grid_clock;  // 0/1: the times keep their own
    std::vector<std::int64_t> grid;
    std::optional<std::int64_t> grid_last;
  };
  const Case cases[] = {
      {"29.97 from milliseconds", {1, 1000}, {30000, 1001}, {21, 54, 88, 121, 154, 188}, 33, {1, 30000},
       {627, 1628, 2629, 3630, 4631, 5632}, 1001},
      {"23.976 from milliseconds", {1, 1000}, {24000, 1001}, {0, 42, 83, 125}, std::nullopt, {1, 24000},
       {-1, 1000, 2001, 3002}, std::nullopt},
      {"a picture left out", {1, 1000}, {24000, 1001}, {0, 42, 125, 167}, std::nullopt, {0, 1}, {}, std::nullopt},
      {"29.97 from 1/600", {1, 600}, {30000, 1001}, {0, 20, 40, 60}, 20, {1, 30000}, {-1, 1000, 2001, 3002}, 1001},
      {"59.94 from milliseconds", {1, 1000}, {60000, 1001}, {0, 17, 33, 50, 67, 83}, 17, {1, 60000},
       {-3, 998, 1999, 3000, 4001, 5002}, 1001},
      // The divided clock (1/180000, 3003 a picture) back to the rate's own.
      {"59.94 from 90 kHz", {1, 90000}, {60000, 1001}, {129003, 130505, 132006, 133508}, 1501, {1, 60000},
       {86002, 87003, 88004, 89005}, 1001},
      {"23.976 from 90 kHz", {1, 90000}, {24000, 1001}, {0, 3754, 7508, 11261}, std::nullopt, {1, 24000},
       {0, 1001, 2002, 3003}, std::nullopt},
      {"a clock that holds the rate", {1, 90000}, {30000, 1001}, {0, 3003, 6006}, std::nullopt, {0, 1}, {},
       std::nullopt},
      {"a whole number of milliseconds a picture", {1, 1000}, {25, 1}, {0, 40, 80}, std::nullopt, {0, 1}, {},
       std::nullopt},
      {"a picture a millisecond off its grid", {1, 1000}, {30000, 1001}, {0, 33, 67, 101, 133}, std::nullopt,
       {0, 1}, {}, std::nullopt},
      {"a varying rate", {1, 1000}, {30000, 1001}, {0, 33, 50, 100}, std::nullopt, {0, 1}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto grid = media::copy::rate_grid_times(c.pts, c.last_duration, c.clock, c.rate);
    if (c.grid_clock.num == 0) {
      EXPECT_FALSE(grid);
      continue;
    }
    ASSERT_TRUE(grid);
    EXPECT_EQ(av_cmp_q(grid->clock, c.grid_clock), 0);
    EXPECT_EQ(grid->pts, c.grid);
    EXPECT_EQ(grid->last_duration, c.grid_last);
  }
}

// The clock tag read as a clock: two positive integers and nothing else;
// anything else is no clock.
TEST(RemuxTiming, ReadsClockTags) {
  const std::string long_denominator = "1/" + std::string(5000, '7');
  struct Case {
    std::string text;
    std::optional<AVRational> clock;
  };
  const Case cases[] = {
      {"1/15360", AVRational{1, 15360}}, {"1001/30000", AVRational{1001, 30000}}, {"999999/1", AVRational{999999, 1}},
      {"abc", std::nullopt},             {"0/0", std::nullopt},                   {"1/0", std::nullopt},
      {"-1/25", std::nullopt},           {"+1/25", std::nullopt},                 {"1/25x", std::nullopt},
      {"1/", std::nullopt},              {long_denominator, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 12));
    const std::optional<AVRational> clock = media::copy::parse_source_time_base(c.text.c_str());
    ASSERT_EQ(clock.has_value(), c.clock.has_value());
    if (clock) {
      EXPECT_EQ(av_cmp_q(*clock, *c.clock), 0);
    }
  }
}

TEST(RemuxTiming, Mpeg12StepBackBound) {
  EXPECT_TRUE(media::convert::tolerated_mpeg12_step_back(1000, 600, 100));
  EXPECT_FALSE(media::convert::tolerated_mpeg12_step_back(1000, 599, 100));
  EXPECT_TRUE(media::convert::tolerated_mpeg12_step_back(10, 6, 0));  // duration counts as at least 1
  EXPECT_FALSE(media::convert::tolerated_mpeg12_step_back(INT64_MAX, INT64_MIN + 1, 1));
  EXPECT_TRUE(media::convert::tolerated_mpeg12_step_back(INT64_MAX, 0, INT64_MAX / 2));
}

TEST(RemuxTiming, MuxerOptions) {
  media::convert::MpegTsMuxOptions options;
  options.service_id = 9;
  // MP4 and MOV are muxed with the movie at the end; the remux moves it in front itself.
  EXPECT_TRUE(media::convert::remux_muxer_options(OutputContainer::mp4, false, options).empty());
  EXPECT_TRUE(media::convert::remux_muxer_options(OutputContainer::mov, false, options).empty());
  EXPECT_TRUE(media::convert::remux_puts_movie_in_front(OutputContainer::mp4, false));
  EXPECT_TRUE(media::convert::remux_puts_movie_in_front(OutputContainer::mov, false));
  EXPECT_FALSE(media::convert::remux_puts_movie_in_front(OutputContainer::mp4, true));
  EXPECT_FALSE(media::convert::remux_puts_movie_in_front(OutputContainer::matroska, false));
  EXPECT_TRUE(media::convert::remux_muxer_options(OutputContainer::matroska, false, options).empty());
  EXPECT_TRUE(media::convert::remux_muxer_options(OutputContainer::mpeg_ps, false, options).empty());
  media::convert::MpegTsMuxOptions m2ts = options;
  m2ts.m2ts_mode = true;
  EXPECT_EQ(media::convert::remux_muxer_options(OutputContainer::mpegts, true, options),
            media::convert::transport_stream_mux_options("", m2ts));
  EXPECT_EQ(media::convert::remux_muxer_options(OutputContainer::topfield_rec, false, options),
            media::convert::transport_stream_mux_options("", options));
}

TEST(RemuxMediaContainer, RefusalsLeaveEverythingAsItWas) {
  test::ScratchFolder folder;
  const fs::path source = clip(folder, "src.mkv", test::VideoCodec::h264, {track(test::AudioCodec::aac)});
  test::ClipOptions covered;
  covered.frames = 5;
  covered.cover_art = true;
  test::make_test_clip(folder / "cover.mkv", covered);
  fs::create_directory(folder / "dir.mkv");
  ASSERT_EQ(::mkfifo((folder / "fifo.mkv").c_str(), 0600), 0);
  fs::create_hard_link(source, folder / "link.mkv");
  rotated_copy(clip(folder, "upright.mp4", test::VideoCodec::h264, {}), folder / "rotated.mp4");
  const std::string standing = "an earlier delivery";
  test::write_file_bytes(folder / "old.ts", std::vector<std::uint8_t>(standing.begin(), standing.end()));
  const std::string source_bytes = test::read_file(source);
  const std::vector<std::uint64_t> all;
  const std::vector<std::uint64_t> twice = {1, 1};
  const std::vector<std::uint64_t> beyond = {2};
  struct Case {
    const char* input;
    const char* output;
    const std::vector<std::uint64_t>* selected;
    const char* reason;
  };
  const Case cases[] = {
      {"missing.mkv", "a.mp4", nullptr, "input open failed"},
      {"dir.mkv", "a.mp4", nullptr, "input open failed"},
      {"fifo.mkv", "a.mp4", nullptr, "input open failed"},
      {"src.mkv", "a.264", nullptr, "unsupported output extension"},
      {"src.mkv", "a.xyz", nullptr, "unsupported output extension"},
      {"src.mkv", "SRC.MKV", nullptr, "input and output paths are identical"},
      {"src.mkv", "link.mkv", nullptr, "input and output paths are identical"},
      {"src.mkv", "a.rec", &all, "Direct broadcast stream copying requires MPEG-TS output"},
      {"src.mkv", "old.ts", &all,
       "Broadcast copy requires a new output filename. The existing file has not been changed."},
      {"src.mkv", "a.ts", &twice, "Invalid or duplicate selected broadcast stream"},
      {"src.mkv", "a.ts", &beyond, "Invalid or duplicate selected broadcast stream"},
      {"cover.mkv", "a.ts", &all,
       "Broadcast stream 1 (png) cannot be preserved in MPEG-TS. Deselect that stream explicitly or choose a "
       "compatible container."},
      {"src.mkv", "dir.mkv", nullptr, "output open failed"},
      {"rotated.mp4", "a.mkv", nullptr,
       "video stream 0 is shown rotated by 90 degrees (its display matrix), which a matroska file written here "
       "cannot record; choose an .mp4 or .mov output to keep the rotation"},
      {"rotated.mp4", "a.ts", nullptr,
       "video stream 0 is shown rotated by 90 degrees (its display matrix), which a mpegts file written here "
       "cannot record; choose an .mp4 or .mov output to keep the rotation"},
  };
  const std::vector<std::string> before = folder.entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " -> " + c.output);
    const std::string report = to_json(media::convert::remux_media_container(
        (folder / c.input).string(), (folder / c.output).string(), {}, {}, {}, nullptr, false, true, c.selected));
    EXPECT_EQ(status(report), "FAILED");
    EXPECT_EQ(reason(report), c.reason) << report;
    EXPECT_EQ(folder.entries(), before);
  }
  EXPECT_EQ(test::read_file(folder / "old.ts"), standing);
  EXPECT_EQ(test::read_file(source), source_bytes);
  EXPECT_TRUE(fs::is_empty(folder / "dir.mkv"));
}

// Every writable container, from Matroska and MP4 sources, checked by ffprobe:
// codecs, tags, packet counts, identical pictures, programs and identifiers.
TEST(RemuxMediaContainer, CopiesIntoEveryContainer) {
  test::ScratchFolder folder;
  const fs::path hevc = clip(folder, "hevc.mkv", test::VideoCodec::hevc, {track(test::AudioCodec::aac)}, 2);
  const fs::path h264 = clip(folder, "h264.mp4", test::VideoCodec::h264, {track(test::AudioCodec::aac)}, 2);
  const fs::path mpeg2 = clip(folder, "mpeg2.mkv", test::VideoCodec::mpeg2, {track(test::AudioCodec::ac3)}, 2);
  // A recording that switches size, its sets changing (the caller keeps them in band): its
  // second run goes in a description of its own.
  const fs::path sizes = folder / "sizes.ts";
  test::write_picture_size_runs(sizes, {{64, 48, 12}, {96, 64, 12}});
  struct Case {
    fs::path input;
    const char* output;
    const char* container;
    bool in_band;
    const char* video_tag;  // ffprobe's codec_tag_string of the video and its sample entry, or empty
  };
  const Case cases[] = {
      {hevc, "hevc.mp4", "mp4", false, "hvc1"},  {hevc, "hevc.mov", "mov", false, "hvc1"},
      {hevc, "band.mp4", "mp4", true, "hvc1"},   {h264, "band.mov", "mov", true, "avc1"},
      {hevc, "hevc.ts", "mpegts", false, ""},    {hevc, "hevc.m2ts", "mpegts", false, ""},
      {h264, "h264.mkv", "matroska", false, ""}, {hevc, "hevc2.mkv", "matroska", false, ""},
      {h264, "h264.ts", "mpegts", false, ""},    {mpeg2, "mpeg2.mpg", "mpeg-ps", false, ""},
      {mpeg2, "mpeg2.wtv", "wtv", false, ""},    {mpeg2, "mpeg2.dvr-ms", "dvr-ms", false, ""},
      {mpeg2, "mpeg2b.mkv", "matroska", false, ""},
      {sizes, "sizes.mp4", "mp4", true, "avc1"},   {sizes, "sizes.mov", "mov", true, "avc1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const fs::path output = folder / c.output;
    const std::string report = remux(c.input, output, false, c.in_band);
    const std::string entry = *c.video_tag != '\0' ? std::string(",\"video_sample_entry\":\"") + c.video_tag + "\"" : "";
    ASSERT_EQ(report, std::string("{\"schema\":\"container-remux-v1\",\"status\":\"PASSED\",\"container\":\"") +
                          c.container + "\"" + entry + ",\"smart_copy\":true,\"file_validation\":\"NOT_REQUESTED\"," +
                          "\"write_checks\":\"PASSED\"}");
    const auto source = test::probe_streams(c.input);
    const auto written = test::probe_streams(output);
    ASSERT_EQ(written.size(), source.size());
    for (std::size_t i = 0; i < source.size(); ++i) EXPECT_EQ(written[i].codec_type, source[i].codec_type);
    EXPECT_EQ(written[0].codec_name, source[0].codec_name);
    EXPECT_EQ(written[0].packets, source[0].packets);
    if (*c.video_tag != '\0') {
      EXPECT_TRUE(contains(probe_text(output, "stream=codec_tag_string"), std::string("=") + c.video_tag));
      // Each description is the size of the pictures it covers, run by run as ffprobe decodes them.
      const test::VideoSampleEntries entries = test::read_video_sample_entries(output);
      ASSERT_TRUE(entries.read);
      EXPECT_EQ(entries.undescribed_sets, 0U);
      EXPECT_EQ(entries.framing_errors, 0U);
      std::vector<std::string> described;
      for (const std::uint32_t used : entries.used) {
        ASSERT_LE(used, entries.sizes.size());
        if (described.empty() || described.back() != entries.sizes[used - 1]) described.push_back(entries.sizes[used - 1]);
      }
      std::vector<std::string> decoded;
      std::istringstream frames(test::run_ffprobe({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                   "frame=width,height", "-of", "csv=p=0", output.string()}));
      for (std::string line; std::getline(frames, line);) {
        if (line.empty()) continue;  // side data of a picture adds lines
        std::string size = line.substr(0, line.find(',', line.find(',') + 1));
        size[size.find(',')] = 'x';
        if (decoded.empty() || decoded.back() != size) decoded.push_back(size);
      }
      EXPECT_EQ(described, decoded);
      EXPECT_EQ(entries.sizes.size(), c.input == sizes ? 2U : 1U);
    }
    EXPECT_EQ(test::decoded_frame_hashes(output, "0:v:0"), test::decoded_frame_hashes(c.input, "0:v:0"));
    const std::string extension = media::convert::lower_extension(c.output);
    if (extension == ".m2ts") {
      EXPECT_TRUE(contains(probe_text(output, "stream=id"), "id=0x1011"));
      EXPECT_TRUE(contains(probe_text(output, "stream=id"), "id=0x1100"));
      EXPECT_TRUE(contains(probe_text(output, "program=pmt_pid"), "pmt_pid=256"));
    }
    if (extension == ".ts") {
      const std::string programs = probe_text(output, "program=program_id,pmt_pid:program_tags");
      EXPECT_TRUE(contains(programs, "program_id=1")) << programs;
      EXPECT_TRUE(contains(programs, "pmt_pid=4096")) << programs;
      EXPECT_TRUE(contains(programs, "service_name=Veltranium")) << programs;
      EXPECT_TRUE(contains(programs, "service_provider=Veltranium")) << programs;
    }
    // The movie box in front of the media data, also where a track's descriptions were rewritten.
    if (extension == ".mp4" || extension == ".mov") {
      EXPECT_TRUE(movie_in_front(output));
    }
  }
  // The MXF muxer takes neither AC-3 nor a millisecond video clock: the
  // header write says so.
  const fs::path ac3_mxf = folder / "ac3.mxf";
  EXPECT_TRUE(reason(remux(mpeg2, ac3_mxf))
                  .starts_with("header write failed; one or more streams are incompatible with the selected "
                               "container: "));
  EXPECT_FALSE(fs::exists(ac3_mxf));
}

// Video, three audio streams and a subtitle into M2TS: the Blu-ray
// identifiers by kind, in stream order.
TEST(RemuxMediaContainer, M2tsIdentifiersByKind) {
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.frames = 10;
  options.audio = {track(test::AudioCodec::ac3), track(test::AudioCodec::ac3), track(test::AudioCodec::aac)};
  options.subtitles = {{0, 200, "one"}};
  const fs::path source = folder / "multi.mkv";
  test::make_test_clip(source, options);
  const fs::path output = folder / "multi.m2ts";
  const std::string report = to_json(media::convert::remux_media_container(source.string(), output.string(), {}, {}, {},
                                                                           nullptr, false, false, nullptr));
  ASSERT_EQ(status(report), "PASSED") << report;
  const std::string ids = probe_text(output, "stream=id");
  for (const char* id : {"id=0x1011", "id=0x1100", "id=0x1101", "id=0x1102", "id=0x1200"}) {
    EXPECT_TRUE(contains(ids, id)) << ids;
  }
}

namespace {

struct ChapterProbe {
  std::vector<std::int64_t> starts_ms;
  std::vector<std::int64_t> ends_ms;
  std::vector<std::string> titles;
};

ChapterProbe probe_chapters(const fs::path& path) {
  const std::string text = test::run_ffprobe(
      {"-show_entries", "chapter=start_time,end_time:chapter_tags=title", "-of", "default=nw=1", path.string()});
  ChapterProbe chapters;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    const auto ms = [&](std::size_t from) { return std::llround(std::stod(line.substr(from)) * 1000); };
    if (line.starts_with("start_time=")) chapters.starts_ms.push_back(ms(11));
    if (line.starts_with("end_time=")) chapters.ends_ms.push_back(ms(9));
    if (line.starts_with("TAG:title=")) chapters.titles.push_back(line.substr(10));
  }
  return chapters;
}

std::string format_tag(const fs::path& path, const std::string& key) {
  const std::string text = probe_text(path, "format_tags=" + key);
  const std::string prefix = "TAG:" + key + "=";
  const std::size_t at = text.find(prefix);
  if (at == std::string::npos) return "<none>";
  return text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
}

}  // namespace

TEST(RemuxMediaContainer, WritesChapterLists) {
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.frames = 100;  // 4 s
  options.audio = {track(test::AudioCodec::aac)};
  options.chapters = {{0, 1000, "Own one"}, {1000, 4000, "Own two"}};
  const fs::path source = folder / "src.mkv";
  test::make_test_clip(source, options);
  using Chapters = std::vector<media::convert::ContainerChapter>;
  const Chapters intro = {{0, "Intro"}, {2'000'000, ""}};
  const Chapters later = {{1'000'000, "Chapter 7"}, {2'500'000, "Chapter 1b"}};
  const Chapters same_ms = {{1'000'100, ""}, {1'000'900, "x"}};
  const Chapters none;
  const Chapters past = {{5'000'000, ""}};
  const Chapters negative = {{-1, ""}};
  struct Case {
    const char* output;
    const Chapters* list;
    std::vector<std::int64_t> starts;
    std::vector<std::string> titles;
    const char* refusal;
  };
  const Case cases[] = {
      {"intro.mkv", &intro, {0, 2000}, {"Intro", "Chapter 02"}, nullptr},
      {"later.mp4", &later, {0, 1000, 2500}, {"Chapter 01", "Chapter 02", "Chapter 1b"}, nullptr},
      {"same.mkv", &same_ms, {1000}, {"Chapter 01"}, nullptr},
      {"none.mkv", &none, {}, {}, nullptr},
      {"kept.mp4", nullptr, {0, 1000}, {"Own one", "Own two"}, nullptr},
      {"ignored.ts", &intro, {}, {}, nullptr},
      {"past.mkv", &past, {}, {}, "chapter time outside output duration"},
      {"negative.mov", &negative, {}, {}, "chapter time outside output duration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const fs::path output = folder / c.output;
    const std::string report = to_json(media::convert::remux_media_container(source.string(), output.string(), {}, {},
                                                                             {}, c.list, false, false, nullptr));
    if (c.refusal != nullptr) {
      EXPECT_EQ(reason(report), c.refusal);
      EXPECT_FALSE(fs::exists(output));
      continue;
    }
    ASSERT_EQ(status(report), "PASSED") << report;
    const ChapterProbe written = probe_chapters(output);
    EXPECT_EQ(written.starts_ms, c.starts);
    EXPECT_EQ(written.titles, c.titles);
    // Each chapter ends where the next starts, the last at the end of the input.
    for (std::size_t i = 0; i + 1 < written.starts_ms.size(); ++i) {
      EXPECT_EQ(written.ends_ms[i], written.starts_ms[i + 1]);
    }
  }
  EXPECT_EQ(probe_chapters(folder / "intro.mkv").ends_ms.back() / 100, 40);
}

double format_duration(const fs::path& path) {
  return std::stod(test::run_ffprobe({"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                      path.string()}));
}

TEST(RemuxMediaContainer, CopiedChaptersKeepTheirStartsAndTheMediaItsDuration) {
  // Chapters that begin after the start, the last ending past the 4 s of media.
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.frames = 100;
  options.chapters = {{1080, 2000, "A"}, {2000, 6000, "B"}};
  const fs::path source = folder / "src.mkv";
  test::make_test_clip(source, options);
  struct Case {
    const char* output;
    std::vector<std::int64_t> starts;
    std::vector<std::string> titles;
    std::int64_t last_end_ms;
  };
  // MP4 and MOV chapter tracks begin at 0: an untitled chapter leads there.
  const Case cases[] = {
      {"copy.mkv", {1080, 2000}, {"A", "B"}, 6000},
      {"copy.mp4", {0, 1080, 2000}, {"", "A", "B"}, 4000},
      {"copy.mov", {0, 1080, 2000}, {"", "A", "B"}, 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const fs::path output = folder / c.output;
    const std::string report = remux(source, output, true);
    ASSERT_EQ(status(report), "PASSED") << report;
    EXPECT_TRUE(core::json_bool(report, "requested_chapters_match", false));
    const ChapterProbe written = probe_chapters(output);
    EXPECT_EQ(written.starts_ms, c.starts);
    EXPECT_EQ(written.titles, c.titles);
    ASSERT_FALSE(written.ends_ms.empty());
    EXPECT_EQ(written.ends_ms.back(), c.last_end_ms);
    EXPECT_NEAR(format_duration(output), 4.0, 0.001);
  }
}

TEST(RemuxMediaContainer, ChapterCheckComparesReadStartsWithWrittenOnes) {
  const auto context = [](std::vector<std::int64_t> starts_ms) {
    AVFormatContext* made = avformat_alloc_context();
    for (const std::int64_t start : starts_ms) {
      EXPECT_EQ(media::ffmpeg::append_output_chapter(made, 0, AVRational{1, 1000}, start, start + 1, nullptr), 0);
    }
    return made;
  };
  const struct {
    std::vector<std::int64_t> read;
    std::vector<std::int64_t> written;
    media::convert::OutputContainer container;
    bool match;
  } cases[] = {
      {{0, 6000}, {3080, 6000}, media::convert::OutputContainer::mp4, false},
      {{3080, 6000}, {3080, 6000}, media::convert::OutputContainer::mov, true},
      {{3080}, {3080, 6000}, media::convert::OutputContainer::matroska, false},
      {{0}, {3080}, media::convert::OutputContainer::mpegts, true},
  };
  for (const auto& c : cases) {
    AVFormatContext* read = context(c.read);
    EXPECT_EQ(media::convert::requested_chapters_match(read, c.container, c.written, {}, nullptr), c.match)
        << testing::PrintToString(c.read);
    avformat_free_context(read);
  }
}

TEST(RemuxMediaContainer, EditsContainerMetadata) {
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.frames = 10;
  options.title = "Old";
  const fs::path source = folder / "src.mkv";
  test::make_test_clip(source, options);
  media::convert::MpegTsMuxOptions settings;
  settings.service_name = "Programme";
  struct Case {
    const char* output;
    media::convert::MetadataPairs pairs;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"title.mkv", {{"title", "New"}}, "title", "New"},
      {"upper.mp4", {{"TITLE", "Upper"}}, "title", "Upper"},
      {"removed.mkv", {{"comment", "c"}, {"title", ""}}, "title", "<none>"},
      {"empty_key.mkv", {{"", "skipped"}, {"title", "kept"}}, "title", "kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const fs::path output = folder / c.output;
    const std::string report = to_json(media::convert::remux_media_container(
        source.string(), output.string(), settings, c.pairs, {}, nullptr, false, false, nullptr));
    ASSERT_EQ(status(report), "PASSED") << report;
    EXPECT_EQ(format_tag(output, c.key), c.expected);
  }
  // The transport stream's service name is the settings', whatever the pairs say.
  const fs::path ts = folder / "service.ts";
  ASSERT_EQ(status(to_json(media::convert::remux_media_container(
                source.string(), ts.string(), settings, {{"service_name", "A"}}, {}, nullptr, false, false, nullptr))),
            "PASSED");
  EXPECT_TRUE(contains(probe_text(ts, "program=:program_tags=service_name"), "service_name=Programme"));
}

// Text subtitles converted for the target, with their timestamps; bitmap
// subtitles refused where only text fits.
TEST(RemuxMediaContainer, ConvertsTextSubtitles) {
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.frames = 25;
  options.subtitles = {{100, 300, "Hello there"}, {500, 400, "Second line"}};
  const fs::path srt = folder / "srt.mkv";
  test::make_test_clip(srt, options);
  const fs::path timed_text = folder / "timed.mp4";
  test::make_test_clip(timed_text, options);  // the MP4 muxer adds empty samples between cues

  ASSERT_EQ(status(remux(srt, folder / "srt.mp4")), "PASSED");
  EXPECT_EQ(test::probe_streams(folder / "srt.mp4")[1].codec_name, "mov_text");
  // The muxer fills the gaps with empty samples.
  EXPECT_EQ(test::probe_packet_times(folder / "srt.mp4", 1), (std::vector<double>{0, 0.1, 0.4, 0.5}));

  ASSERT_EQ(status(remux(timed_text, folder / "timed.mkv")), "PASSED");
  const auto streams = test::probe_streams(folder / "timed.mkv");
  EXPECT_EQ(streams[1].codec_name, "ass");
  EXPECT_EQ(streams[1].packets, 2);  // the empty samples are gone
  EXPECT_EQ(test::probe_packet_times(folder / "timed.mkv", 1), (std::vector<double>{0.1, 0.5}));

  ASSERT_EQ(status(remux(timed_text, folder / "timed.ts")), "PASSED");  // not converted
  EXPECT_EQ(test::probe_streams(folder / "timed.ts").size(), 2u);
}

// A failure after the output was opened leaves whatever stood there; a
// transport stream's audit, which reads behind the writer, stops with it.
TEST(RemuxMediaContainer, FailuresLeaveTheEarlierOutput) {
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.frames = 60;
  options.width = 320;
  options.height = 240;
  options.audio = {track(test::AudioCodec::pcm)};
  const fs::path source = folder / "src.mkv";
  test::make_test_clip(source, options);
  struct Case {
    const char* output;
    bool validate;
  };
  for (const Case& c : {Case{"out.mov", false}, Case{"out.ts", true}}) {
    SCOPED_TRACE(c.output);
    const fs::path output = folder / c.output;
    const std::string standing = "an earlier delivery";
    test::write_file_bytes(output, std::vector<std::uint8_t>(standing.begin(), standing.end()));
    const auto untouched = [&] {
      EXPECT_EQ(folder.entries(), (std::vector<std::string>{c.output, "src.mkv"}));
      EXPECT_EQ(test::read_file(output), standing);
    };

    test::ForkedChild child([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{16384, 16384};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
      return reason(remux(source, output, c.validate)).starts_with("packet or trailer write failed: ") ? 0 : 1;
    });
    EXPECT_EQ(child.wait(), 0);
    untouched();

    // The source's file fails to read some way in: a failure, not a short copy.
    int reads = 0;
    media::ffmpeg::set_input_read_hook([&](const fs::path& path) { return path == source && ++reads > 40; });
    const std::string failed = remux(source, output, c.validate);
    media::ffmpeg::set_input_read_hook({});
    EXPECT_TRUE(contains(reason(failed), "; phase=source-read;")) << failed;
    untouched();
    fs::remove(output);
  }
}

// The caller hears once that the input was read and closed, before the
// trailer and the read-back: from then on the input may go, and the copy
// still passes its audit. A remux refused before reading calls nothing.
TEST(RemuxMediaContainer, TellsWhenItsInputMayGo) {
  test::ScratchFolder folder;
  struct Case {
    const char* output;
    bool validate;
  };
  for (const Case& c : {Case{"out.mp4", true}, Case{"out.ts", true}, Case{"out.mov", false}}) {
    SCOPED_TRACE(c.output);
    const fs::path source = clip(folder, "src.mkv", test::VideoCodec::h264, {track(test::AudioCodec::aac)}, 2);
    const fs::path output = folder / c.output;
    int calls = 0;
    const std::string report = to_json(media::convert::remux_media_container(
        source.string(), output.string(), {}, {}, {}, nullptr, false, c.validate, nullptr, [&] {
          ++calls;
          fs::remove(source);
        }));
    EXPECT_EQ(status(report), "PASSED") << report;
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(folder.entries(), std::vector<std::string>{c.output});
    std::vector<std::string> codecs;
    for (const test::StreamProbe& stream : test::probe_streams(output)) codecs.push_back(stream.codec_name);
    EXPECT_EQ(codecs, (std::vector<std::string>{"h264", "aac"}));
    fs::remove(output);
  }
  const fs::path source = clip(folder, "src.mkv", test::VideoCodec::h264, {});
  int calls = 0;
  const std::string refused = to_json(media::convert::remux_media_container(
      source.string(), (folder / "out.xyz").string(), {}, {}, {}, nullptr, false, true, nullptr, [&] { ++calls; }));
  EXPECT_EQ(status(refused), "FAILED") << refused;
  EXPECT_EQ(calls, 0);
}

// ---- The read-back audit ----

namespace {

std::int64_t number(const std::string& report, const char* key) { return core::json_int(report, key, -1); }

// Byte-for-byte concatenation of files.
void concatenate(const std::vector<fs::path>& parts, const fs::path& output) {
  std::vector<std::uint8_t> bytes;
  for (const fs::path& part : parts) {
    const auto piece = test::read_file_bytes(part);
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  }
  test::write_file_bytes(output, bytes);
}

// An expected stream copied from input 0 with `packets` packets.
void expect_one_stream(media::convert::RemuxAuditExpectations& expected, AVCodecID codec, std::uint64_t packets) {
  media::convert::RemuxExpectedStream stream;
  stream.input_index = 0;
  stream.type = avcodec_get_type(codec);
  stream.codec = codec;
  media::convert::RemuxExpectedInput input;
  input.accounted = packets;
  expected.outputs = {stream};
  expected.inputs = {input};
}

}  // namespace

// Validated remuxes from real runs: the report's keys and the files kept.
TEST(RemuxAudit, ValidatedCopies) {
  test::ScratchFolder folder;
  const fs::path hevc = clip(folder, "hevc.mkv", test::VideoCodec::hevc, {track(test::AudioCodec::aac)}, 2);
  test::ClipOptions chaptered;
  chaptered.frames = 50;
  chaptered.chapters = {{0, 1000, "One"}, {1000, 2000, "Two"}};
  test::make_test_clip(folder / "chapters.mkv", chaptered);
  test::make_lavfi_audio(folder / "pcm.mov", "aevalsrc=0.1*sin(2*PI*440*t):s=48000:d=1", {"-c:a", "pcm_s16be"});
  const fs::path mp2 = clip(folder, "dvb.ts", test::VideoCodec::mpeg2, {track(test::AudioCodec::mp2)}, 2);
  test::ClipOptions timecoded;
  timecoded.frames = 25;
  timecoded.audio = {track(test::AudioCodec::aac)};
  timecoded.timecode = "01:00:00:00";
  test::make_test_clip(folder / "timecoded.mov", timecoded);
  // A timecode on the file alone, which the MP4 muxer writes as the video's track.
  timecoded.timecode.clear();
  timecoded.file_timecode = "02:00:00:00";
  test::make_test_clip(folder / "file-timecoded.mkv", timecoded);
  const fs::path rotated =
      rotated_copy(clip(folder, "upright.mp4", test::VideoCodec::h264, {}), folder / "rotated.mp4");
  test::ClipOptions covered;
  covered.frames = 10;
  covered.audio = {track(test::AudioCodec::aac)};
  covered.cover_art = true;
  test::make_test_clip(folder / "cover.mkv", covered);
  // MPEG-2 with B pictures in a program stream: most reference pictures read without a presentation time.
  const fs::path program = clip(folder, "program.mpg", test::VideoCodec::mpeg2, {track(test::AudioCodec::mp2)}, 2);
  struct Case {
    fs::path input;
    const char* output;
    std::vector<std::pair<const char*, std::int64_t>> numbers;
    const char* actual_codecs;
  };
  const Case cases[] = {
      {hevc, "hevc.mp4", {{"hvc1_in_band_parameter_sets", 0}, {"hvc1_configuration_failures", 0}, {"programs", 0},
                          {"service_id", -1}}, "[\"hevc\",\"aac\"]"},
      {hevc, "hevc.ts", {{"programs", 1}, {"service_id", 1}, {"pmt_pid", 4096}, {"pcr_pid", 256},
                         {"transport_stream_id", 1}, {"original_network_id", 65281}, {"elementary_start_pid", 256},
                         {"mux_rate", 0}}, "[\"hevc\",\"aac\"]"},
      {hevc, "hevc.m2ts", {{"pmt_pid", 256}, {"pcr_pid", 4113}}, "[\"hevc\",\"aac\"]"},
      {folder / "pcm.mov", "pcm.mpg", {{"allowed_packet_rechunks", 1}, {"packet_count_mismatches", 0}},
       "[\"pcm_dvd\"]"},
      {folder / "chapters.mkv", "chapters.mp4", {{"chapters", 2}}, "[\"h264\",\"bin_data\"]"},
      // MPEG audio layer II reads back from MP4 as "mp3", its packets the same.
      {mp2, "dvb.mp4", {{"packet_count_mismatches", 0}}, "[\"mpeg2video\",\"mp3\"]"},
      // One timecode track, the muxer's own from the video's tag; none copied into Matroska.
      {folder / "timecoded.mov", "timecode-copy.mov", {}, "[\"h264\",\"aac\",\"none\"]"},
      {folder / "timecoded.mov", "timecoded.mp4", {}, "[\"h264\",\"aac\",\"none\"]"},
      {folder / "timecoded.mov", "timecoded.mkv", {}, "[\"h264\",\"aac\"]"},
      {folder / "file-timecoded.mkv", "file-timecoded.mp4", {}, "[\"h264\",\"aac\",\"none\"]"},
      {rotated, "rotated.mov", {}, "[\"h264\"]"},
      // A cover stays a Matroska attachment and an MP4's picture; FFmpeg's MOV
      // muxer and a transport stream have no place for it.
      {folder / "cover.mkv", "covered.mkv", {{"attachments_dropped", 0}}, "[\"h264\",\"aac\",\"png\"]"},
      {folder / "cover.mkv", "covered.mp4", {{"attachments_dropped", 0}}, "[\"h264\",\"aac\",\"png\"]"},
      {folder / "cover.mkv", "covered.mov", {{"attachments_dropped", 1}}, "[\"h264\",\"aac\"]"},
      {folder / "cover.mkv", "covered.ts", {{"attachments_dropped", 1}}, "[\"h264\",\"aac\"]"},
      {program, "program.mkv", {}, "[\"mpeg2video\",\"mp2\"]"},
      {program, "program.mp4", {}, "[\"mpeg2video\",\"mp3\"]"},
      {program, "program.ts", {}, "[\"mpeg2video\",\"mp2\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const std::string report = remux(c.input, folder / c.output, true);
    ASSERT_EQ(status(report), "PASSED") << report;
    EXPECT_TRUE(report.starts_with("{\"schema\":\"container-remux-v1\",\"status\":\"PASSED\",\"container\":"));
    EXPECT_TRUE(core::json_bool(report, "stream_match", false));
    EXPECT_TRUE(core::json_bool(report, "validation_read_complete", false));
    EXPECT_EQ(number(report, "timing_violations"), 0);
    for (const auto& [key, value] : c.numbers) EXPECT_EQ(number(report, key), value) << key;
    EXPECT_TRUE(contains(report, std::string("\"actual_codecs\":") + c.actual_codecs)) << report;
    EXPECT_EQ(contains(report, "\"transport_stream_id\""),
              media::convert::lower_extension(c.output).find("ts") != std::string::npos);
    EXPECT_FALSE(contains(report, "\"reason\""));
  }
  EXPECT_EQ(test::run_ffprobe({"-select_streams", "d", "-show_entries", "stream=codec_tag_string:stream_tags=timecode",
                               "-of", "csv=p=0", (folder / "timecoded.mp4").string()}),
            "tmcd,01:00:00:00\n");
  EXPECT_EQ(test::run_ffprobe({"-select_streams", "d", "-show_entries", "stream=codec_tag_string:stream_tags=timecode",
                               "-of", "csv=p=0", (folder / "file-timecoded.mp4").string()}),
            "tmcd,02:00:00:00\n");
  EXPECT_EQ(test::run_ffprobe({"-select_streams", "v", "-show_entries", "stream_tags=timecode", "-of", "csv=p=0",
                               (folder / "timecoded.mkv").string()}),
            "01:00:00:00\n");
  EXPECT_TRUE(contains(test::run_ffprobe({"-select_streams", "v", "-show_entries", "stream_side_data=rotation", "-of",
                                          "csv=p=0", (folder / "rotated.mov").string()}),
                       "90"));
  EXPECT_EQ(test::probe_packet_hashes(folder / "covered.mkv", 2), test::probe_packet_hashes(folder / "cover.mkv", 2));
  EXPECT_EQ(test::probe_stream_tag(folder / "covered.mkv", 2, "mimetype"), "image/png");
  // Every picture of the program stream at its own time, one picture after another.
  for (const char* name : {"program.mkv", "program.mp4", "program.ts"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(test::decoded_frame_hashes(folder / name, "0:v:0"), test::decoded_frame_hashes(program, "0:v:0"));
    const std::vector<std::int64_t> times = test::probe_sorted_video_values(folder / name, "packet=pts");
    ASSERT_EQ(times.size(), 24u);
    for (std::size_t i = 2; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], times[1] - times[0]) << i;
  }
}

// The audit over files made by hand: parameter sets left in hvc1 samples,
// and decode timestamps stepping back where two recordings were joined.
TEST(RemuxAudit, FindsWhatTheCopyMustNotWrite) {
  test::ScratchFolder folder;
  const fs::path hevc = clip(folder, "hevc.mkv", test::VideoCodec::hevc, {});
  const std::vector<std::uint8_t> pps = {0, 0, 0, 4, 0x44, 0x01, 0xC1, 0x72};
  test::MediaCopyChanges changes;
  changes.stream = [](AVStream& stream) { stream.codecpar->codec_tag = MKTAG('h', 'v', 'c', '1'); };
  changes.packet = [&](int, std::size_t index, std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    if (index % 12 == 0) out.insert(out.begin(), pps.begin(), pps.end());
    return out;
  };
  const fs::path in_band = folder / "in_band.mp4";
  test::copy_media_file(hevc, in_band, changes);
  media::convert::RemuxAuditExpectations expected;
  expected.container = OutputContainer::mp4;
  expect_one_stream(expected, AV_CODEC_ID_HEVC, 24);
  media::convert::RemuxAuditOutcome outcome = media::convert::audit_remux_output(in_band, expected);
  ASSERT_TRUE(outcome.opened);
  EXPECT_FALSE(outcome.passed);
  EXPECT_EQ(status(to_json(outcome.report)), "FAILED VALIDATION");
  EXPECT_EQ(number(to_json(outcome.report), "hvc1_in_band_parameter_sets"), 2);

  // Two MPEG-2 recordings one after the other.
  test::ClipOptions options;
  options.video = test::VideoCodec::mpeg2;
  options.frames = 12;
  options.b_frames = 2;
  test::make_test_clip(folder / "one.ts", options);
  test::make_test_clip(folder / "one.vob", options);
  concatenate({folder / "one.ts", folder / "one.ts"}, folder / "two.ts");
  concatenate({folder / "one.vob", folder / "one.vob"}, folder / "two.vob");
  const int packets = test::probe_streams(folder / "two.ts")[0].packets;
  expect_one_stream(expected, AV_CODEC_ID_MPEG2VIDEO, static_cast<std::uint64_t>(packets));
  expected.container = OutputContainer::mpegts;
  outcome = media::convert::audit_remux_output(folder / "two.ts", expected);
  EXPECT_EQ(status(to_json(outcome.report)), "FAILED VALIDATION") << to_json(outcome.report);
  EXPECT_EQ(number(to_json(outcome.report), "timing_violations"), 1);
  EXPECT_TRUE(contains(to_json(outcome.report),
                       "\"first_timing_violation\":{\"stream\":0,\"packet\":12,\"codec\":"
                       "\"mpeg2video\",\"previous_dts\":"))
      << to_json(outcome.report);
  EXPECT_TRUE(contains(to_json(outcome.report), ",\"time_base\":\"1/90000\"}")) << to_json(outcome.report);

  expected.container = OutputContainer::mpeg_ps;
  expect_one_stream(expected, AV_CODEC_ID_MPEG2VIDEO,
                    static_cast<std::uint64_t>(test::probe_streams(folder / "two.vob")[0].packets));
  outcome = media::convert::audit_remux_output(folder / "two.vob", expected);
  EXPECT_EQ(status(to_json(outcome.report)), "PASSED") << to_json(outcome.report);
  EXPECT_EQ(number(to_json(outcome.report), "tolerated_mpeg12_boundary_dts_regressions"), 1);
  EXPECT_EQ(number(to_json(outcome.report), "timing_violations"), 0);
}

// A failed audit, like any failure, leaves a file standing at the output,
// also when the audit read the transport stream behind its writer.
TEST(RemuxAudit, FailedValidationKeepsTheDestination) {
  test::ScratchFolder folder;
  const fs::path source = clip(folder, "src.mkv", test::VideoCodec::h264, {});
  for (const char* name : {"out.mp4", "out.ts"}) {
    SCOPED_TRACE(name);
    const fs::path output = folder / name;
    const std::string standing = "an earlier delivery";
    test::write_file_bytes(output, std::vector<std::uint8_t>(standing.begin(), standing.end()));
    const std::string report = to_json(media::convert::remux_media_container(
        source.string(), output.string(), {}, {{"veltrane_unknown_key", "x"}}, {}, nullptr, false, true, nullptr));
    EXPECT_EQ(status(report), "FAILED VALIDATION") << report;
    EXPECT_EQ(number(report, "metadata_requested"), 1);
    EXPECT_EQ(number(report, "metadata_matched"), 0);
    EXPECT_EQ(test::read_file(output), standing);
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{name, "src.mkv"}));
    fs::remove(output);
  }
}

// The transport stream's audit reads the work file while the copy writes it:
// every byte in order and then the end once the writing is complete, or a
// stop as soon as the writing failed; the size is never told.
TEST(RemuxAudit, FollowedFileReadsBehindItsWriter) {
  test::ScratchFolder folder;
  const fs::path path = folder / "growing";
  std::vector<std::uint8_t> bytes(300000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  for (const bool complete : {true, false}) {
    SCOPED_TRACE(complete);
    const int writer = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_GE(reader, 0);
    media::convert::FollowedFile followed(reader);
    EXPECT_LT(followed.seek(0, AVSEEK_SIZE), 0);
    std::thread writing([&] {
      for (std::size_t at = 0; at < bytes.size(); at += 4096) {
        const std::size_t piece = std::min<std::size_t>(4096, bytes.size() - at);
        if (::write(writer, bytes.data() + at, piece) != static_cast<ssize_t>(piece)) break;
        followed.grew();
        if (!complete && at >= bytes.size() / 2) break;
      }
      followed.finish(complete);
    });
    std::vector<std::uint8_t> read;
    std::uint8_t buffer[1000];
    int got = 0;
    while ((got = followed.read(buffer, sizeof buffer)) > 0) read.insert(read.end(), buffer, buffer + got);
    writing.join();
    ::close(writer);
    ASSERT_LE(read.size(), bytes.size());
    EXPECT_TRUE(std::equal(read.begin(), read.end(), bytes.begin()));
    if (complete) {
      EXPECT_EQ(got, AVERROR_EOF);
      EXPECT_EQ(read.size(), bytes.size());
      EXPECT_EQ(followed.seek(1000, SEEK_SET), 1000);
      ASSERT_EQ(followed.read(buffer, 1), 1);
      EXPECT_EQ(buffer[0], bytes[1000]);
    } else {
      EXPECT_EQ(got, AVERROR_EXIT);
      EXPECT_LT(read.size(), bytes.size());
    }
    ::close(reader);
  }
}

// Broadcast copies: timestamps kept and audited; damage and layout changes
// refused where a whole-file remux copies through.
TEST(RemuxAudit, BroadcastCopies) {
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.video = test::VideoCodec::mpeg2;
  options.frames = 25;
  options.audio = {track(test::AudioCodec::ac3)};
  const fs::path source = folder / "rec.ts";
  test::make_test_clip(source, options);
  const std::vector<std::uint64_t> every;
  const std::vector<std::uint64_t> video_only = {0};
  const auto broadcast = [&](const fs::path& input, const fs::path& output, const std::vector<std::uint64_t>& list) {
    return to_json(media::convert::remux_media_container(input.string(), output.string(), {}, {}, {}, nullptr, false,
                                                         true, &list));
  };

  const std::string copied = broadcast(source, folder / "copy.ts", every);
  ASSERT_EQ(status(copied), "PASSED") << copied;
  EXPECT_EQ(number(copied, "broadcast_timing_mismatches"), 0);
  EXPECT_EQ(number(copied, "broadcast_payload_mismatches"), 0);
  EXPECT_EQ(test::probe_packet_times(folder / "copy.ts", 0), test::probe_packet_times(source, 0));
  const std::string one = broadcast(source, folder / "video.ts", video_only);
  ASSERT_EQ(status(one), "PASSED") << one;
  EXPECT_EQ(test::probe_streams(folder / "video.ts").size(), 1u);

  // A file that appears at the output while the copy runs is never replaced.
  const fs::path late = folder / "late.ts";
  media::ffmpeg::set_input_read_hook([&](const fs::path&) {
    if (!fs::exists(late)) test::write_file_bytes(late, {'l', 'a', 't', 'e'});
    return false;
  });
  const std::string overtaken = broadcast(source, late, every);
  media::ffmpeg::set_input_read_hook({});
  EXPECT_EQ(reason(overtaken), "Broadcast copy requires a new output filename. The existing file has not been changed.");
  EXPECT_EQ(test::read_file(late), "late");

  // A name its caller reserved as an empty file is taken only once released
  // and while free: a file planted there meanwhile, or a refused release,
  // leaves the name as it stands and no work file behind.
  using test::ReleaseScript;
  for (const bool validate : {true, false}) {
    for (const ReleaseScript kind : {ReleaseScript::frees, ReleaseScript::planted, ReleaseScript::refused}) {
      SCOPED_TRACE(std::to_string(validate) + " " + std::to_string(static_cast<int>(kind)));
      const std::vector<std::string> before = folder.entries();
      const fs::path reserved = folder.write("reserved.ts", "");
      int releases = 0;
      const platform::ReleaseReservation release = test::scripted_release(reserved, kind, releases);
      const std::string report = to_json(media::convert::remux_media_container(
          source.string(), reserved.string(), {}, {}, {}, nullptr, false, validate, &every, {}, release));
      EXPECT_EQ(releases, 1);
      if (kind == ReleaseScript::frees) {
        EXPECT_EQ(status(report), "PASSED") << report;
        EXPECT_EQ(test::probe_packet_times(reserved, 0), test::probe_packet_times(source, 0));
      } else {
        EXPECT_EQ(reason(report),
                  "Broadcast copy requires a new output filename. The existing file has not been changed.");
        EXPECT_EQ(test::read_file(reserved), kind == ReleaseScript::planted ? test::kPlantedText : "");
      }
      fs::remove(reserved);
      EXPECT_EQ(folder.entries(), before);
    }
  }

  // A 188-byte packet of the video dropped: its PES comes back flagged corrupt.
  std::vector<std::uint8_t> bytes = test::read_file_bytes(source);
  const auto [position, size] = test::probe_packet_position(source, 0, 5);
  const std::size_t cut = (position + size / 2) / 188 * 188;
  bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(cut), bytes.begin() + static_cast<std::ptrdiff_t>(cut + 188));
  const fs::path damaged = folder / "damaged.ts";
  test::write_file_bytes(damaged, bytes);
  const std::string refused = broadcast(damaged, folder / "damaged_copy.ts", every);
  EXPECT_TRUE(contains(reason(refused), "; phase=corrupt-source-packet-use-damaged-recording-recovery; stream=0;"))
      << refused;
  EXPECT_TRUE(reason(refused).ends_with(
      "; use damaged-recording recovery if the source contains corrupt packets or invalid timestamps"));
  EXPECT_FALSE(fs::exists(folder / "damaged_copy.ts"));
  EXPECT_EQ(status(remux(damaged, folder / "damaged.mkv", true)), "PASSED");

  // A transport stream that gains its audio in mid-file (same PIDs throughout).
  // The first part outlasts the stream-information pass, the last is more
  // than the tail read for the duration.
  test::ClipOptions video;
  video.video = test::VideoCodec::mpeg2;
  video.frames = 250;
  video.width = 320;
  video.height = 240;
  test::make_test_clip(folder / "v.ts", video);
  test::ClipOptions both = options;
  both.frames = 25;
  test::make_test_clip(folder / "va.ts", both);
  concatenate({folder / "v.ts", folder / "va.ts", folder / "v.ts"}, folder / "grows.ts");
  const std::string grown = remux(folder / "grows.ts", folder / "grown.ts", true);
  EXPECT_TRUE(contains(reason(grown), "; phase=source-stream-layout-changed;")) << grown;
  EXPECT_FALSE(fs::exists(folder / "grown.ts"));

  // A long run of zeros inside a recording is read through.
  std::vector<std::uint8_t> gap = test::read_file_bytes(source);
  gap.insert(gap.begin() + static_cast<std::ptrdiff_t>(gap.size() / 2 / 188 * 188), 150 * 1024, 0);
  test::write_file_bytes(folder / "gap.ts", gap);
  EXPECT_EQ(status(remux(folder / "gap.ts", folder / "gap.mkv", true)), "PASSED");
}

namespace {

// A copy of `source` whose audio stream (index 1) is relabelled as a work
// file's: the codec `codec` and the tags given.
fs::path work_file(const fs::path& source, const fs::path& output, AVCodecID codec,
                   const std::vector<std::pair<const char*, const char*>>& tags) {
  test::MediaCopyChanges changes;
  changes.stream = [&](AVStream& stream) {
    if (stream.codecpar->codec_type != AVMEDIA_TYPE_AUDIO) return;
    stream.codecpar->codec_id = codec;
    for (const auto& [key, value] : tags) av_dict_set(&stream.metadata, key, value, 0);
  };
  test::copy_media_file(source, output, changes);
  return output;
}

}  // namespace

// Blu-ray LPCM and SMPTE 302M restored from their Matroska work forms where
// the target carries them; refused where it cannot.
TEST(RemuxAudit, RestoresWorkFileAudio) {
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.video = test::VideoCodec::mpeg2;
  options.frames = 25;
  options.audio = {track(test::AudioCodec::pcm)};
  test::make_test_clip(folder / "pcm.mkv", options);
  const fs::path bluray = work_file(folder / "pcm.mkv", folder / "bluray.mkv", AV_CODEC_ID_PCM_S16BE,
                                    {{"VELTRANE_PCM_BLURAY", "16"}, {"VELTRANE_PCM_BLURAY_LAYOUT", "3"}});
  test::make_lavfi_audio(folder / "s24.mkv", "aevalsrc=0.1*sin(2*PI*440*t):s=48000:d=1:c=stereo",
                         {"-c:a", "pcm_s24le", "-frame_size", "1920"});

  const std::string m2ts = remux(bluray, folder / "bluray.m2ts", true);
  ASSERT_EQ(status(m2ts), "PASSED") << m2ts;
  EXPECT_EQ(number(m2ts, "pcm_sample_mismatches"), 0);
  EXPECT_TRUE(contains(m2ts, "\"expected_codecs\":[\"mpeg2video\",\"pcm_bluray\"]")) << m2ts;
  EXPECT_EQ(test::probe_streams(folder / "bluray.m2ts")[1].codec_name, "pcm_bluray");

  struct Case {
    const char* origin;
    const char* output;
    const char* reason;  // null: passes
  };
  const Case cases[] = {
      {"s302m", "s302m.ts", nullptr},
      {"s302m", "s302m.mp4", "SMPTE 302M audio requires MPEG-TS/REC delivery; choose Transport Stream"},
      {"dolby_e", "dolby_e.ts",
       "Dolby E is preserved as a lossless SMPTE 337M editing bridge; choose .s337m/.dolbye elementary output, or a "
       "transport workflow that explicitly carries SMPTE 302M"},
      {"dolby_e", "dolby_e.mkv",
       "Dolby E is preserved as a lossless SMPTE 337M editing bridge; choose .s337m/.dolbye elementary output, or a "
       "transport workflow that explicitly carries SMPTE 302M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const fs::path tagged = folder / (std::string(c.origin) + "-work.mkv");
    if (!fs::exists(tagged)) {
      test::MediaCopyChanges changes;
      changes.stream = [&](AVStream& stream) {
        av_dict_set(&stream.metadata, "VELTRANE_BITSTREAM_AUDIO_ORIGIN", c.origin, 0);
      };
      test::copy_media_file(folder / "s24.mkv", tagged, changes);
    }
    const std::string report = remux(tagged, folder / c.output, true);
    if (c.reason != nullptr) {
      EXPECT_EQ(reason(report), c.reason);
      EXPECT_FALSE(fs::exists(folder / c.output));
      continue;
    }
    ASSERT_EQ(status(report), "PASSED") << report;
    EXPECT_TRUE(contains(report, "\"expected_codecs\":[\"s302m\"]")) << report;
    EXPECT_EQ(number(report, "bitstream_audio_payload_mismatches"), 0);
  }
}

// Opus starts its pre-skip before the first picture: a remux into Matroska
// (whose reader takes the pre-skip off every time) and into MP4 keeps both
// streams where the source shows them.
TEST(RemuxAudit, OpusKeepsItsPlaceBesideTheVideo) {
  test::ScratchFolder folder;
  const fs::path source = clip(folder, "opus.mkv", test::VideoCodec::h264, {track(test::AudioCodec::opus)});
  const auto first = [](const fs::path& path, int stream) {
    const std::vector<double> times = test::probe_packet_times(path, stream);
    return times.empty() ? 0.0 : *std::min_element(times.begin(), times.end());
  };
  ASSERT_LT(first(source, 1), first(source, 0));
  for (const char* name : {"copy.mkv", "copy.mp4"}) {
    SCOPED_TRACE(name);
    const std::string report = remux(source, folder / name, true);
    ASSERT_EQ(status(report), "PASSED") << report;
    EXPECT_NEAR(first(folder / name, 0), first(source, 0), 0.0011);
    EXPECT_NEAR(first(folder / name, 1), first(source, 1), 0.0011);
  }
}

// A Matroska file whose video claims a clock by the engine's tag: the claim
// is used only where its stream's times can lie on that clock (1/30000 for
// 29.97 pictures); a clock no picture fits a whole number of times in
// (999999/1), or no clock at all, is passed over. The remux into a transport
// stream then lasts what the source lasts, the whole-file export into MP4
// puts the pictures on their rate's exact grid (by the claim, or, without a
// claim that fits, by their own milliseconds, which lie on it), and a range
// export into Matroska tags what fits its stream: the claim when it fits,
// else its own clock.
TEST(RemuxAudit, ClockTagsFitTheirStreams) {
  test::ScratchFolder folder;
  // As FFmpeg writes 29.97 pictures into Matroska: a default duration, and
  // times rounded to milliseconds.
  const test::ProgramRun made = test::run_program(
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=64x64:r=30000/1001:d=1.2", "-f",
       "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1.2", "-c:v", "libx264", "-g", "12", "-bf", "2",
       "-threads", "1", "-pix_fmt", "yuv420p", "-c:a", "aac", (folder / "plain.mkv").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const auto probe = [](const fs::path& path, const char* entries) {
    std::string text = test::run_ffprobe(
        {"-v", "error", "-select_streams", "v:0", "-show_entries", entries, "-of", "csv=p=0", path.string()});
    while (!text.empty() && (text.back() == '\n' || text.back() == ',')) text.pop_back();
    return text;
  };
  const double seconds = std::stod(probe(folder / "plain.mkv", "format=duration"));
  struct Case {
    std::string tag;
    const char* kept;  // the range export's tag
  };
  const Case cases[] = {{"1/30000", "1/30000"}, {"999999/1", "1/1000"}, {"abc", "1/1000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag.substr(0, 12));
    const fs::path tagged = folder / "tagged.mkv";
    const test::ProgramRun copied = test::run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", (folder / "plain.mkv").string(), "-map", "0", "-c", "copy",
         "-metadata:s:v:0", "VELTRANE_SOURCE_TIME_BASE=" + c.tag, tagged.string()});
    ASSERT_EQ(copied.exit_code, 0) << copied.err;

    const fs::path ts = folder / "remuxed.ts";
    fs::remove(ts);
    const std::string remuxed = remux(tagged, ts, true);
    ASSERT_EQ(status(remuxed), "PASSED") << remuxed;
    EXPECT_NEAR(std::stod(probe(ts, "format=duration")), seconds, 0.05);

    const fs::path mp4 = folder / "exported.mp4";
    fs::remove(mp4);
    const media::convert::ContainerExportReport exported =
        media::convert::export_media(tagged.string(), mp4.string(), {}, true);
    ASSERT_TRUE(exported.passed()) << to_json(exported);
    EXPECT_EQ(probe(mp4, "stream=time_base"), "1/30000");

    const fs::path range = folder / "range.mkv";
    fs::remove(range);
    const media::range::RangeExportReport ranged = media::range::export_mkv_range(
        {.source = tagged.string(), .output = range.string(), .first_frame = 6, .end_frame = 30});
    ASSERT_EQ(ranged.status, core::StepStatus::passed) << to_json(ranged);
    EXPECT_EQ(probe(range, "stream_tags=VELTRANE_SOURCE_TIME_BASE"), c.kept);
  }
}

// Constant rates that Matroska's milliseconds rounded (29.97: 33 or 34 ms a
// picture, 23.976: 41 or 42, 59.94: 16 or 17, read back as 19001/317) or
// 90 kHz rounded (59.94: 1501 or 1502) go back onto their exact grid through
// the whole-file export, the remux and the join: 1001 of 1/30000 (1/24000,
// 1/60000) a picture in MP4 and MOV, with that average rate, and 3003 of
// 1/90000 in a transport stream (23.976 and 59.94: their grid rounded to
// 90 kHz, 3753 or 3754, 1501 or 1502).
TEST(RemuxAudit, MillisecondRatesKeepTheirExactGrid) {
  test::ScratchFolder folder;
  struct Source {
    const char* name;
    const char* rate;
    AVRational frame_rate;
  };
  const Source sources[] = {{"ntsc.mkv", "30000/1001", {30000, 1001}},
                            {"film.mkv", "24000/1001", {24000, 1001}},
                            {"fast.mkv", "60000/1001", {60000, 1001}},
                            {"fast.ts", "60000/1001", {60000, 1001}}};
  const auto probe = [](const fs::path& path, const char* entries) {
    return test::run_ffprobe(
        {"-v", "error", "-select_streams", "v:0", "-show_entries", entries, "-of", "csv=p=0", path.string()});
  };
  for (const Source& source : sources) {
    const fs::path input = folder / source.name;
    const test::ProgramRun made = test::run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
         std::string("testsrc2=s=64x64:r=") + source.rate + ":d=0.5", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=48000:duration=0.5", "-c:v", "libx264", "-g", "6", "-bf", "2", "-threads",
         "1", "-pix_fmt", "yuv420p", "-c:a", "aac", input.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    std::size_t pictures = 0;
    std::istringstream counted(probe(input, "packet=pts"));
    for (std::string line; std::getline(counted, line);) pictures += line.empty() ? 0 : 1;
    for (const char* route : {"export", "remux", "join"}) {
      for (const char* extension : {".ts", ".mp4", ".mov"}) {
        const fs::path output = folder / (std::string(route) + "-" + source.name + extension);
        SCOPED_TRACE(output.filename().string());
        const std::string way = route;
        if (way == "export") {
          const media::convert::ContainerExportReport exported =
              media::convert::export_media(input.string(), output.string(), {}, true);
          ASSERT_TRUE(exported.passed()) << to_json(exported);
        } else if (way == "remux") {
          const std::string remuxed = remux(input, output, true);
          ASSERT_EQ(status(remuxed), "PASSED") << remuxed;
        } else {
          ASSERT_TRUE(
              media::convert::join_media_files({input.string(), input.string()}, output.string(), {}, true).passed());
        }
        const bool transport = std::string(extension) == ".ts";
        const AVRational clock = transport ? AVRational{1, 90000} : AVRational{1, source.frame_rate.num};
        std::istringstream base(probe(output, "stream=time_base"));
        std::string clock_text;
        std::getline(base, clock_text);
        EXPECT_EQ(clock_text, "1/" + std::to_string(clock.den));
        if (!transport) {
          EXPECT_EQ(probe(output, "stream=avg_frame_rate").substr(0, 10), source.rate);
        }
        std::vector<long long> pts;
        std::istringstream lines(probe(output, "packet=pts"));
        for (std::string line; std::getline(lines, line);) {
          long long t = 0;
          if (std::sscanf(line.c_str(), "%lld", &t) == 1) pts.push_back(t);
        }
        std::sort(pts.begin(), pts.end());
        pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
        ASSERT_EQ(pts.size(), way == "join" ? 2 * pictures : pictures);
        // Picture k lies within half a tick of k pictures of the rate after
        // the first: in units of 1 / (den * rate.num), exact.
        for (std::size_t k = 0; k < pts.size(); ++k) {
          const long long shown = (pts[k] - pts.front()) * source.frame_rate.num;
          const long long own = static_cast<long long>(k) * source.frame_rate.den * clock.den;
          EXPECT_LE(2 * std::llabs(shown - own), source.frame_rate.num) << "picture " << k;
        }
      }
    }
  }
}

// DVD program streams copied by every route: one whose AC-3 frame at 5.01 s
// runs over into the next PES packet, which FFmpeg's demuxer stamps with that
// packet's time, keeps every frame one frame after the one before; one with
// 100 ms of audio really missing at 3 s keeps its gap.
TEST(RemuxAudit, ProgramStreamAudioKeepsTheTimesItsBytesKeep) {
  test::ScratchFolder folder;
  const auto make = [&](const char* name, const char* audio_filter) {
    const fs::path path = folder / name;
    const test::ProgramRun made = test::run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25:duration=5.2",
         "-f", "lavfi", "-i", "anoisesrc=d=5.2:c=pink:a=0.3:seed=1", "-map", "0", "-map", "1", "-af", audio_filter,
         "-c:v", "mpeg2video", "-b:v", "300k", "-g", "12", "-bf", "2", "-c:a", "ac3", "-b:a", "192k", "-ac", "2",
         "-ar", "48000", "-f", "vob", path.string()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return path;
  };
  // The steps between audio packets that are not one AC-3 frame (32 ms,
  // within Matroska's millisecond), in seconds.
  const auto odd_steps = [](const fs::path& path) {
    std::istringstream lines(test::run_ffprobe({"-v", "error", "-select_streams", "a:0", "-show_entries",
                                                "packet=pts_time", "-of", "default=nw=1", path.string()}));
    std::vector<double> times;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("pts_time=", 0) == 0) times.push_back(std::stod(line.substr(9)));
    }
    std::vector<double> odd;
    for (std::size_t i = 1; i < times.size(); ++i) {
      if (std::abs(times[i] - times[i - 1] - 0.032) > 0.0011) odd.push_back(times[i] - times[i - 1]);
    }
    return odd;
  };
  const fs::path overrun = make("overrun.vob", "anull");
  ASSERT_EQ(odd_steps(overrun).size(), 2u) << "the fixture no longer shows the demuxer's stamp";
  const fs::path gap = make("gap.vob", "asetpts=PTS+if(gte(T\\,3)\\,0.1/TB\\,0)");
  ASSERT_EQ(odd_steps(gap).size(), 1u);
  struct Case {
    const char* route;
    const fs::path& input;
    const char* output;
  };
  const Case cases[] = {
      {"export", overrun, "export.mp4"}, {"export", overrun, "export.ts"}, {"export", overrun, "export.mkv"},
      {"remux", overrun, "remux.mp4"},   {"remux", overrun, "remux.ts"},   {"join", overrun, "join.mp4"},
      {"export", gap, "gap.mp4"},        {"remux", gap, "gap.ts"},         {"join", gap, "gap.mkv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const fs::path output = folder / c.output;
    const std::string route = c.route;
    if (route == "export") {
      const media::convert::ContainerExportReport exported =
          media::convert::export_media(c.input.string(), output.string(), {}, true);
      ASSERT_TRUE(exported.passed()) << to_json(exported);
    } else if (route == "remux") {
      const std::string remuxed = remux(c.input, output, true);
      ASSERT_EQ(status(remuxed), "PASSED") << remuxed;
    } else {
      ASSERT_TRUE(media::convert::join_media_files({c.input.string()}, output.string(), {}, true).passed());
    }
    const std::vector<double> odd = odd_steps(output);
    if (&c.input == &gap) {
      ASSERT_EQ(odd.size(), 1u);
      EXPECT_NEAR(odd[0], 0.132, 0.0011);
    } else {
      EXPECT_EQ(odd, std::vector<double>{});
    }
  }
}

// The engine's own Matroska fixtures: a font attachment dropped and counted
// where the target has no place for it, refused into Matroska; DVD subtitles,
// which a transport stream gives back only as private data, refused into one
// by every writer of it before anything is written, and a reading that finds
// them as data failed.
TEST(RemuxAudit, AttachmentsAndDvdSubtitles) {
  test::ScratchFolder folder;
  const fs::path base = clip(folder, "base.mkv", test::VideoCodec::h264, {track(test::AudioCodec::aac)});
  const fs::path multitrack = folder / "multitrack.mkv";
  const fs::path dvd = folder / "dvd.mkv";
  ASSERT_FALSE(contains(cli::make_mkv_multitrack_fixture(base.string(), multitrack.string()), "\"error\""));
  ASSERT_FALSE(contains(cli::make_mkv_dvd_subtitle_fixture(base.string(), dvd.string()), "\"error\""));
  const auto streams = test::probe_streams(multitrack);
  const auto font = std::find_if(streams.begin(), streams.end(),
                                 [](const test::StreamProbe& s) { return s.codec_type == "attachment"; });
  ASSERT_NE(font, streams.end());

  // Matroska keeps the attachment, its bytes and names the source's.
  const std::string kept = remux(multitrack, folder / "again.mkv", true);
  ASSERT_EQ(status(kept), "PASSED") << kept;
  EXPECT_EQ(number(kept, "attachments_dropped"), 0);
  const auto attachment = [](const fs::path& path) {
    return test::run_ffprobe({"-show_data_hash", "MD5", "-select_streams", "t", "-show_entries",
                              "stream=codec_name,extradata_hash:stream_tags=filename,mimetype", "-of", "csv=p=0",
                              path.string()});
  };
  EXPECT_EQ(attachment(folder / "again.mkv"), attachment(multitrack));
  EXPECT_TRUE(contains(attachment(multitrack), "fixture-font.ttf"));
  const std::string dropped = remux(multitrack, folder / "multitrack.mp4", true);
  ASSERT_EQ(status(dropped), "PASSED") << dropped;
  EXPECT_EQ(number(dropped, "attachments_dropped"), 1);
  EXPECT_EQ(number(dropped, "subtitle_streams_converted"), 1);

  EXPECT_EQ(reason(remux(dvd, folder / "dvd.mov", true)).rfind("subtitle stream 2 codec dvd_subtitle is bitmap", 0), 0u);

  // The container export refuses before its stage; the remux, also behind
  // the join, fails its read-back before the output takes the name.
  // The whole-file export takes no stream list: its way out is the selected export.
  const std::string refusal = "Stream 2 (subtitle, dvd_subtitle) cannot be carried in the mpegts container; export "
                              "the other streams without it (--export-selected) or choose another container";
  const std::string differ = "the written file's streams differ from the input's";
  const fs::path ts = folder / "earlier.ts";
  const fs::path m2ts = folder / "earlier.m2ts";
  for (const fs::path& kept : {ts, m2ts}) std::ofstream(kept, std::ios::binary) << "the user's earlier file";
  struct Writer {
    const char* name;
    std::function<std::string()> run;
    bool refused;  // before writing (the reason), else by the read-back (its detail)
  };
  const Writer writers[] = {
      {"remux", [&] { return remux(dvd, ts, true); }, false},
      {"remux m2ts", [&] { return remux(dvd, m2ts, true); }, false},
      {"container export",
       [&] { return to_json(*media::convert::export_media(dvd.string(), ts.string(), {}, true).remux); }, true},
      {"join",
       [&] { return to_json(*media::convert::join_media_files({dvd.string(), dvd.string()}, ts.string(), {}, true).remux); },
       false},
  };
  const std::vector<std::string> entries = folder.entries();
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    const std::string report = writer.run();
    if (writer.refused) {
      EXPECT_EQ(reason(report), refusal + " (the containers that carry it: matroska (.mkv), mpeg-ps (.mpg, .mpeg, .vob))");
    } else {
      EXPECT_EQ(status(report), "FAILED VALIDATION");
      EXPECT_EQ(core::json_string(report, "detail"), differ);
    }
    for (const fs::path& kept : {ts, m2ts}) EXPECT_EQ(test::read_file(kept), "the user's earlier file");
    EXPECT_EQ(folder.entries(), entries);
  }

  // The same streams written as they come by FFmpeg's own muxer: the
  // subtitle reads back as a data stream, which no audit takes for it.
  const fs::path privately = folder / "private.ts";
  test::copy_media_file(dvd, privately, {});
  media::convert::RemuxAuditExpectations expected;
  expected.container = OutputContainer::mpegts;
  const std::pair<AVMediaType, AVCodecID> written[] = {{AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264},
                                                       {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC},
                                                       {AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_DVD_SUBTITLE}};
  for (const auto& [type, codec] : written) {
    media::convert::RemuxExpectedStream& stream = expected.outputs.emplace_back();
    stream.input_index = static_cast<int>(expected.inputs.size());
    stream.type = type;
    stream.codec = codec;
    expected.inputs.emplace_back();
  }
  const media::convert::RemuxAuditOutcome audited = media::convert::audit_remux_output(privately, expected);
  ASSERT_TRUE(audited.opened);
  EXPECT_FALSE(audited.passed);
  ASSERT_TRUE(audited.report.validation.has_value());
  EXPECT_FALSE(audited.report.validation->stream_match);
  EXPECT_EQ(audited.report.validation->actual_codecs.back(), AV_CODEC_ID_BIN_DATA);
}

// A Dolby Vision record reaches MP4 (written below strict compliance) and the
// audit finds it again; a caller's reserved file is written in place, keeps
// its identity, and is emptied rather than removed when the run fails.
TEST(RemuxAudit, DolbyVisionAndReservedFiles) {
  test::ScratchFolder folder;
  const fs::path plain = clip(folder, "plain.mkv", test::VideoCodec::hevc, {});
  test::MediaCopyChanges changes;
  changes.stream = [](AVStream& stream) { test::add_dolby_vision_record(stream, 8, 5, 1); };
  const fs::path dovi = folder / "dovi.mkv";
  test::copy_media_file(plain, dovi, changes);
  const std::string report = remux(dovi, folder / "dovi.mp4", true);
  ASSERT_EQ(status(report), "PASSED") << report;
  const std::string side_data = test::run_ffprobe({"-select_streams", "v:0", "-show_entries",
                                                   "stream_side_data=dv_profile,dv_level", "-of", "default=nw=1",
                                                   (folder / "dovi.mp4").string()});
  EXPECT_TRUE(contains(side_data, "dv_profile=8")) << side_data;
  EXPECT_TRUE(contains(side_data, "dv_level=5")) << side_data;

  const fs::path staging = folder / "staging.mp4";
  test::write_file_bytes(staging, {'x'});
  struct stat info {};
  ASSERT_EQ(::stat(staging.c_str(), &info), 0);
  const media::convert::ReservedOutputFile reserved{staging, info.st_dev, info.st_ino};
  const std::string passed = to_json(
      media::convert::remux_media_container(plain.string(), reserved, {}, {}, {}, nullptr, false, true, nullptr));
  ASSERT_EQ(status(passed), "PASSED") << passed;
  struct stat after {};
  ASSERT_EQ(::stat(staging.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, info.st_ino);
  EXPECT_EQ(test::probe_streams(staging).size(), 1u);
  const std::string failed = to_json(media::convert::remux_media_container(
      plain.string(), reserved, {}, {{"veltrane_unknown", "x"}}, {}, nullptr, false, true, nullptr));
  EXPECT_EQ(status(failed), "FAILED VALIDATION") << failed;
  EXPECT_EQ(fs::file_size(staging), 0u);
}
