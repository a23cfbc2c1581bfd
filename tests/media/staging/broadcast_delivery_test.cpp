/*
 * Tests edits of broadcast recordings that carry teletext: the pictures are rendered anew, while
 * the teletext packets are taken from the source, moved to the rendered times and multiplexed with
 * the new video. The suite builds two recordings once and shares them and their folder among the
 * tests, so each test writes under file names of its own. A BroadcastEditInput first splits the
 * selection into media and teletext streams; its deliver call then takes the rendered file, the
 * kept picture ranges and a multiplexer callback. Expected times are worked out here from the
 * source and compared with what ffprobe reads in the delivery.
 */
#include "media/staging/broadcast_edit_input.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
}

#include "media/convert/elementary_multiplex.h"
#include "tests/support/broadcast_streams.h"
#include "tests/support/media_copy.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/support/test_process.h"

namespace veltrane::media {
namespace {

namespace fs = std::filesystem;
namespace vt = veltrane::test;
using Selection = std::vector<std::uint64_t>;
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The real multiplexer in the form that deliver calls: the report's verdict becomes the step's
// outcome, and its JSON the text that goes with it.
veltrane::core::StepOutcome multiplex(const std::vector<std::string>& inputs, const std::string& output) {
  const auto report = convert::multiplex_elementary_streams(inputs, output, convert::MpegTsMuxOptions{});
  return veltrane::core::finished_step(report.passed(), to_json(report));
}

// The same value as FFmpeg's AV_NOPTS_VALUE, so it cannot be mistaken for a real timestamp.
constexpr std::int64_t kUntimed = INT64_MIN;

// The integers ffprobe prints for `entry` of the packets of `stream`, in file
// order; kUntimed for "N/A".
std::vector<std::int64_t> packet_values(const fs::path& path, const std::string& stream, const std::string& entry) {
  std::istringstream lines(vt::run_ffprobe({"-v", "error", "-select_streams", stream, "-show_entries",
                                            "packet=" + entry, "-of", "csv=p=0", path.string()}));
  std::vector<std::int64_t> values;
  for (std::string line; std::getline(lines, line);) {
    // stoll stops at the first character that is not a digit, so further CSV fields or a trailing
    // comma on the line do no harm.
    if (!line.empty()) values.push_back(line.rfind("N/A", 0) == 0 ? kUntimed : std::stoll(line));
  }
  return values;
}

class BroadcastDelivery : public ::testing::Test {
 protected:
  // Runs once for the whole suite, because making the clips is slow next to reading them. The
  // tests only read the two recordings.
  static void SetUpTestSuite() {
    folder_ = new vt::ScratchFolder;
    ::setenv("LOCALAPPDATA", (folder_->path() / "cache").c_str(), 1);
    // 100 pictures at 25 fps (4 s) with AAC, the audio moved by its encoder
    // priming (1024 samples) so it starts with the pictures; then two
    // teletext streams, a packet every 40 ms on each from the first packet's
    // time, so teletext packets fall exactly on pictures' times.
    vt::ClipOptions options;
    options.frames = 100;
    options.gop = 10;
    options.audio = {vt::AudioTrack{}};
    const fs::path plain = folder_->path() / "plain.ts";
    const fs::path moved = folder_->path() / "moved.ts";
    vt::make_test_clip(plain, options);
    vt::MediaCopyChanges changes;
    // Stream 1 is the audio. 1024 samples at 48 kHz last 21.33 ms, which is 1920 ticks of the 90
    // kHz transport stream clock. PTS and DTS move together to keep their distance.
    changes.timing = [](int stream, std::size_t, AVPacket& packet) {
      if (stream != 1) return;
      packet.pts += 1920;
      packet.dts += 1920;
    };
    vt::copy_media_file(plain, moved, changes);
    vt::add_teletext_streams(moved, recording(), {vt::TeletextTrack{}, vt::TeletextTrack{"fra", 7, 0x11, 0x01}}, 40);
    // Unmoved, the teletext starts with the audio, before the first PCR.
    vt::add_teletext_streams(plain, untimed_start(), {vt::TeletextTrack{}}, 40);
  }
  // The pointer is cleared so that a later set-up of the suite starts afresh and nothing reaches
  // the deleted folder.
  static void TearDownTestSuite() {
    ::unsetenv("LOCALAPPDATA");
    delete folder_;
    folder_ = nullptr;
  }
  static fs::path recording() { return folder_->path() / "recording.ts"; }
  static fs::path untimed_start() { return folder_->path() / "untimed.ts"; }
  static fs::path scratch() { return folder_->path(); }

  // The kept pictures re-encoded into Matroska on a new timeline, as an edit
  // export renders them.
  static fs::path render(const Ranges& ranges, const std::string& name) {
    // Builds one between() term per range, joined by + as a logical or. between() includes both
    // ends while the ranges leave their end out, hence end - 1: {10, 30} becomes
    // between(n\,10\,29). The backslashes keep the commas from ending the filter.
    std::string select;
    for (const auto& [first, end] : ranges) {
      if (!select.empty()) select += "+";
      select += "between(n\\," + std::to_string(first) + "\\," + std::to_string(end - 1) + ")";
    }
    const fs::path rendered = scratch() / name;
    // setpts renumbers the kept pictures without gaps at 25 fps. Without B-frames the packets lie
    // in display order, so the first packet of the file is also the first picture. Only video is
    // mapped, so the rendered file has no audio.
    const vt::ProgramRun run = vt::run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i",
                                                recording().string(), "-map", "0:v", "-vf",
                                                "select=" + select + ",setpts=N/25/TB", "-c:v", "libx264", "-bf", "0",
                                                "-g", "10", "-threads", "1", rendered.string()});
    if (run.exit_code != 0) throw std::runtime_error("render: " + run.err);
    return rendered;
  }

 private:
  static vt::ScratchFolder* folder_;
};

vt::ScratchFolder* BroadcastDelivery::folder_ = nullptr;

TEST_F(BroadcastDelivery, SelectionSplitsIntoMediaAndTeletextStreams) {
  const fs::path fifo = scratch() / "pipe.ts";
  // Opening a pipe for reading blocks until a writer comes, and none does here. A source that was
  // opened without a look at its file type would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string ts_only = "Selected DVB teletext requires .ts output; deselect teletext for other containers";
  struct Case {
    fs::path source;
    Selection selection;
    bool mpegts;
    std::string error;
    Selection media;
    Selection teletext;
  };
  // Streams of the recording: video 0, audio 1, teletext 2 and 3.
  const std::vector<Case> cases = {
      {recording(), {}, true, "", {0, 1}, {2, 3}},
      {recording(), {0, 1}, false, "", {0, 1}, {}},
      {recording(), {3, 0, 3}, true, "", {0}, {3}},
      {recording(), {2}, false, ts_only, {2}, {2}},
      {recording(), {2, 3}, true, "Teletext-only editing requires a retained video or audio stream", {2, 3}, {2, 3}},
      {recording(), {0, 9}, true, "Invalid selected broadcast stream", {0, 9}, {}},
      // A later refusal replaces the earlier one.
      {recording(), {9, 2}, false, ts_only, {9, 2}, {2}},
      // An unreadable source passes everything through.
      {fifo, {5}, false, "", {5}, {}},
      {scratch() / "missing.ts", {}, true, "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.filename().string() + " " + std::to_string(c.selection.size()));
    // The constructor does all the work and reports a refusal through the error member instead of
    // throwing.
    const staging::BroadcastEditInput input(c.source, (scratch() / "out.ts").string(), c.selection, c.mpegts);
    EXPECT_EQ(input.source, c.source.string());
    EXPECT_EQ(input.error, c.error);
    EXPECT_EQ(input.media_streams, c.media);
    EXPECT_EQ(input.teletext_streams, c.teletext);
  }
}

// Each kept teletext packet lands at its range's rendered start plus its
// offset inside the range, every stream moved by what the video moved.
TEST_F(BroadcastDelivery, DeliversTheKeptTeletextAtTheRenderedTimes) {
  // A packet at the end of the first range belongs to the adjacent second;
  // the last range ends with the last picture.
  const Ranges ranges = {{10, 30}, {30, 40}, {70, 100}};
  // 20 + 10 + 30 = 60 pictures are kept, so the ranges start at rendered pictures 0, 20 and 30.
  const fs::path rendered = render(ranges, "rendered.mkv");
  const fs::path delivery = scratch() / "delivery.ts";
  vt::write_file_bytes(delivery, {});  // the caller's reservation
  const staging::BroadcastEditInput input(recording(), delivery.string(), {}, true);
  ASSERT_EQ(input.teletext_streams, (Selection{2, 3}));
  // 100 is the number of pictures in the source, the upper limit for the end of a range.
  EXPECT_EQ(to_json(input.deliver(rendered, delivery, 100, ranges, multiplex)),
            "{\"schema\":\"broadcast-edit-delivery-v1\",\"status\":\"PASSED\",\"teletext_streams\":2}");
  EXPECT_FALSE(fs::exists(delivery.string() + ".teletext.ts"));

  // Where each range lies in the source and starts in the rendered file (90 kHz).
  const std::vector<std::int64_t> frames = vt::probe_sorted_video_values(recording(), "packet=pts");
  ASSERT_EQ(frames.size(), 100u);
  const std::vector<std::int64_t> rendered_ms = vt::probe_sorted_video_values(rendered, "packet=pts");
  ASSERT_EQ(rendered_ms.size(), 60u);
  // The multiplexer may shift the whole timeline. The first picture's time in the delivery, less
  // its rendered time (milliseconds times 90), gives that shift, and the teletext must show the
  // same one.
  const std::int64_t video_moved = packet_values(delivery, "v:0", "pts").at(0) - rendered_ms[0] * 90;
  struct Span {
    std::int64_t start, end, rendered;
  };
  std::vector<Span> spans;
  std::uint64_t k = 0;
  for (const auto& [first, end] : ranges) {
    // A range ends where the next source picture starts. After picture 99 there is none, so the
    // end is its start plus 3600 ticks, the 40 ms of one picture. Here k counts the rendered
    // pictures before the range: the third has k = 30, rendered at 1200 ms or 108000 ticks.
    spans.push_back({frames[first], end < 100 ? frames[end] : frames[99] + 3600, rendered_ms[k] * 90});
    k += end - first;
  }
  bool start_hit = false;
  for (int s = 0; s < 2; ++s) {
    const std::string stream = "s:" + std::to_string(s);
    SCOPED_TRACE(stream);
    std::vector<std::int64_t> expected;
    std::vector<std::string> expected_payloads;
    const std::vector<std::string> source_payloads = vt::probe_packet_hashes(recording(), 2 + s);
    const std::vector<std::int64_t> source_times = packet_values(recording(), stream, "pts");
    ASSERT_EQ(source_payloads.size(), source_times.size());
    for (std::size_t i = 0; i < source_times.size(); ++i) {
      const std::int64_t t = source_times[i];
      // Packets without a time cannot be placed in any range, so they are not expected in the
      // delivery.
      if (t == kUntimed) continue;
      for (const Span& span : spans) {
        // Half open, so a packet exactly at picture 30 falls out of the first range and into the
        // second and is counted once.
        if (span.start <= t && t < span.end) {
          start_hit = start_hit || t == span.start;
          // A packet 3600 ticks into the third range is expected at 3600 + 108000 + video_moved.
          expected.push_back(t - span.start + span.rendered + video_moved);
          expected_payloads.push_back(source_payloads[i]);
          break;
        }
      }
    }
    const std::vector<std::int64_t> delivered = packet_values(delivery, stream, "pts");
    // Has to be fatal: the loop below indexes both lists by the same i.
    ASSERT_EQ(delivered.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(delivered[i], expected[i], 1) << i;
    // The delivery holds the video as stream 0 and teletext from 1 on, while in the recording the
    // audio pushes teletext to 2. Equal hashes in equal order show that the payloads went through
    // unchanged.
    EXPECT_EQ(vt::probe_packet_hashes(delivery, 1 + s), expected_payloads);
  }
  // Guards the test itself: without a packet exactly at a start, a wrong comparison at that edge
  // would go unnoticed.
  EXPECT_TRUE(start_hit) << "no teletext packet lies exactly at a range start";
}

// FFmpeg's demuxer hands out teletext read before the first PCR without
// timestamps: such packets are left out, the rest delivered.
TEST_F(BroadcastDelivery, TeletextBeforeTheFirstClockReferenceIsLeftOut) {
  // Confirms that the clip really begins with an untimed packet; otherwise the test would pass
  // without touching its subject.
  ASSERT_EQ(packet_values(untimed_start(), "s:0", "pts").at(0), kUntimed);
  const Ranges ranges = {{0, 20}};
  const fs::path rendered = render(ranges, "untimed.mkv");
  const fs::path delivery = scratch() / "untimed-delivery.ts";
  const staging::BroadcastEditInput input(untimed_start(), delivery.string(), {}, true);
  EXPECT_EQ(to_json(input.deliver(rendered, delivery, 100, ranges, multiplex)),
            "{\"schema\":\"broadcast-edit-delivery-v1\",\"status\":\"PASSED\",\"teletext_streams\":1}");
  const std::vector<std::int64_t> frames = vt::probe_sorted_video_values(untimed_start(), "packet=pts");
  const std::vector<std::int64_t> source = packet_values(untimed_start(), "s:0", "pts");
  // Counts the timed packets from picture 0 up to, but not including, picture 20, the same
  // half-open rule as for the ranges above.
  const auto kept = std::count_if(source.begin(), source.end(), [&](std::int64_t t) {
    return t != kUntimed && frames.at(0) <= t && t < frames.at(20);
  });
  // Rules out agreement between two empty sets.
  EXPECT_GT(kept, 0);
  EXPECT_EQ(static_cast<std::ptrdiff_t>(packet_values(delivery, "s:0", "pts").size()), kept);
}

TEST_F(BroadcastDelivery, RefusesWhatItCannotDeliverAndKeepsOthersFiles) {
  const Ranges ranges = {{10, 30}};
  const fs::path rendered = render(ranges, "short.mkv");
  const staging::BroadcastEditInput input(recording(), (scratch() / "out.ts").string(), {}, true);
  const std::string taken = "{\"status\":\"FAILED\",\"error\":\"Broadcast delivery requires new staging paths; "
                            "existing files were preserved\"}";
  int multiplexes = 0;
  // Would report success if it were called. The count shows that every refusal below is decided
  // before the multiplexer runs.
  const staging::BroadcastMultiplexer counting = [&](const std::vector<std::string>&, const std::string&) {
    ++multiplexes;
    return veltrane::core::finished_step(true, "{\"schema\":\"elementary-multiplex-v1\",\"status\":\"PASSED\"}");
  };

  // Someone else's files at the delivery or the staging name stay as they are.
  const fs::path full = scratch() / "full.ts";
  // Four bytes make this a file with content, unlike the empty reservation that deliver accepts.
  vt::write_file_bytes(full, {'u', 's', 'e', 'r'});
  EXPECT_EQ(to_json(input.deliver(rendered, full, 100, ranges, counting)), taken);
  EXPECT_EQ(vt::read_file(full), "user");
  const fs::path fresh = scratch() / "fresh.ts";
  // Only the staging name is occupied this time. The refusal must not leave a new file at the
  // delivery name either.
  vt::write_file_bytes(fresh.string() + ".teletext.ts", {'t'});
  EXPECT_EQ(to_json(input.deliver(rendered, fresh, 100, ranges, counting)), taken);
  EXPECT_EQ(vt::read_file(fresh.string() + ".teletext.ts"), "t");
  EXPECT_FALSE(fs::exists(fresh));

  const fs::path delivery = scratch() / "refused.ts";
  struct Case {
    Ranges ranges;
    std::string error;
  };
  // A range without pictures, a range that ends past the 100 source pictures, and no ranges at
  // all, which leaves no teletext to keep.
  const std::vector<Case> cases = {
      {{{30, 30}}, "Invalid retained broadcast interval"},
      {{{90, 101}}, "Invalid retained broadcast interval"},
      {{}, "No teletext packets in retained scenes; deselect the empty teletext stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(to_json(input.deliver(rendered, delivery, 100, c.ranges, counting)),
              "{\"status\":\"FAILED\",\"error\":\"" + c.error + "\"}");
    // Neither file existed before the call, so a refusal has to leave both names free.
    EXPECT_FALSE(fs::exists(delivery.string() + ".teletext.ts"));
    EXPECT_FALSE(fs::exists(delivery));
  }
  EXPECT_EQ(multiplexes, 0);

  // A multiplexer that did not pass: its report unchanged, the reservation
  // untouched, the staging file gone.
  vt::write_file_bytes(delivery, {});
  // The exact text is compared below, so a report that was rebuilt or wrapped on its way through
  // deliver would fail.
  const std::string failed = "{\"schema\":\"elementary-multiplex-v1\",\"status\":\"FAILED VALIDATION\"}";
  std::vector<std::string> asked;
  EXPECT_EQ(to_json(input.deliver(rendered, delivery, 100, ranges,
                          [&](const std::vector<std::string>& inputs, const std::string&) {
                            // Keeps a copy of the inputs, since the staging file they name is gone
                            // once deliver returns.
                            asked = inputs;
                            return veltrane::core::finished_step(false, failed);
                          })),
            failed);
  // The order counts: the rendered video comes first and the retimed teletext second, which gives
  // the stream numbers the delivery test relies on.
  EXPECT_EQ(asked, (std::vector<std::string>{rendered.string(), delivery.string() + ".teletext.ts"}));
  EXPECT_FALSE(fs::exists(delivery.string() + ".teletext.ts"));
  EXPECT_TRUE(fs::exists(delivery));
  // The reservation belongs to the caller, so it survives the failure and is still empty.
  EXPECT_EQ(fs::file_size(delivery), 0u);
}

}  // namespace
}  // namespace veltrane::media
