// Continuous playback and the stream benchmarks: the playback sink in-process
// with GPU pictures and a display thread, and the built worker with a
// consumer that acknowledges each picture, as the editor's window does.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "core/shared_preview.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/preview/gpu_preview_acknowledgement.h"
#include "media/preview/gpu_preview_exporter.h"
#include "media/preview/gpu_preview_presenter.h"
#include "platform/gpu_texture.h"
#include "platform/named_event.h"
#include "tests/support/json_document.h"
#include "tests/support/test_clips.h"
#include "tests/worker/spawned_worker.h"
#include "tests/worker/worker_test_support.h"
#include "worker/playback_modes.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrane::test;
using veltrane::core::PreviewFrame;
using veltrane::worker::VideoPlaybackSink;
using Clock = std::chrono::steady_clock;

// Lines the sink writes, read by a display thread.
class LineQueue {
 public:
  // The view is copied into an owned string under the lock, so the caller's buffer may go away as
  // soon as this returns.
  void push(std::string_view line) {
    const std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    ready_.notify_all();
  }
  // Waits on the queue's state, not on the signal itself, so a line pushed before the call is
  // found at once and a spurious wake-up does no harm. A wait of zero only asks whether a line is
  // there. Running out of time gives nullopt.
  std::optional<std::string> pop(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, wait, [this] { return !lines_.empty(); })) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
};

// How the display thread answers: `confirms` signals success if the picture was received, `fails`
// signals failure even after a good copy, and `silent` sends no signal, which leaves the sink to
// its own timeout.
enum class Display { confirms, fails, silent };

// The window's side: opens each announced texture, copies the picture and
// answers as told.
std::thread display_thread(LineQueue& lines, Display answer, std::vector<std::uint8_t>& seen) {
  // The queue and `seen` are held by reference, so the caller has to join this thread before it
  // reads `seen` or lets either go out of scope.
  return std::thread([&lines, answer, &seen] {
    veltrane::media::preview::GpuPreviewPresenter presenter;
    // Bounded, so a sink that announces nothing cannot hang the test: the thread then ends with
    // `seen` still empty, and the caller's size check reports it.
    const std::optional<std::string> line = lines.pop(std::chrono::seconds(20));
    if (!line) return;
    const JsonValue ready = parse_json_or_throw(*line);
    // The handle travels as hexadecimal text and is parsed in base 16, while the other fields are
    // plain JSON numbers. The initialiser is positional: handle, both adapter halves, width,
    // height.
    const veltrane::core::GpuPreview preview{std::stoull(ready["gpu_handle"].text, nullptr, 16),
                                             static_cast<std::uint32_t>(ready["adapter_low"].integer()),
                                             static_cast<std::int32_t>(ready["adapter_high"].integer()),
                                             static_cast<std::int32_t>(ready["width"].integer()),
                                             static_cast<std::int32_t>(ready["height"].integer())};
    const bool received = presenter.receive(preview);
    // The pixels are copied before any answer goes out, while the sink is still waiting with the
    // picture.
    if (received) seen = presenter.diagnostic_readback();
    if (answer != Display::silent) {
      veltrane::media::preview::GpuPreviewAcknowledgement::signal(ready["mapping"].text,
                                                                  received && answer == Display::confirms);
    }
  });
}

// Wraps the texture in a hand-made D3D11 frame and sends it through the exporter. The result can
// be null when the conversion fails, and it then goes to the sink as it is. The sequence is the
// index plus one, so picture 12 carries sequence 13.
std::shared_ptr<PreviewFrame> gpu_picture(veltrane::media::preview::GpuPreviewExporter& exporter,
                                          const veltrane::platform::DecoderTexture& texture, std::uint64_t index,
                                          std::int64_t pts) {
  veltrane::media::ffmpeg::FrameHandle frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_D3D11;
  frame->width = texture.width;
  frame->height = texture.height;
  // FFmpeg's plane pointers are mutable bytes, hence both casts. The pointer is borrowed: no
  // buffer reference is attached, so freeing the frame leaves the texture alone, and the texture
  // must outlive the conversion.
  frame->data[0] = reinterpret_cast<std::uint8_t*>(const_cast<veltrane::platform::DecoderTexture*>(&texture));
  // These two tags decide the expected grey. In full range, luma 200 with neutral chroma 128 stays
  // 200; read as limited range it would become (200 - 16) * 255 / 219, about 214, and the colour
  // check would fail.
  frame->colorspace = AVCOL_SPC_BT709;
  frame->color_range = AVCOL_RANGE_JPEG;
  std::shared_ptr<PreviewFrame> picture = exporter.convert(frame.get());
  if (picture) {
    picture->frame_index = index;
    picture->sequence = index + 1;
    picture->pts = pts;
    picture->picture_type = 'P';
  }
  return picture;
}

// Gives each test its own folder and a short clip with known timestamps. Settings reach the worker
// through this process's environment, which its child processes inherit, so both setting up and
// tearing down clear the preview switch.
class PlaybackModes : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LOCALAPPDATA", (scratch_ / "cache").c_str(), 1);
    ::unsetenv("VELTRANE_GPU_DIRECT_PREVIEW");
    ClipOptions options;
    options.width = 16;
    options.height = 16;
    options.frames = 35;  // 25 per second: frame 25 at 1 s
    options.gop = 10;
    // With B-frames the decoding order differs from the display order, which is why the timestamps
    // below are taken sorted: `pts_[n]` belongs to the n-th picture as shown.
    options.b_frames = 2;
    make_test_clip(clip_, options);
    pts_ = probe_sorted_video_values(clip_, "frame=pts");
  }
  void TearDown() override { ::unsetenv("VELTRANE_GPU_DIRECT_PREVIEW"); }

  // Shared pictures and events are found by name across processes, so the process id keeps two
  // test runs on one machine apart.
  std::string prefix(const std::string& name) const { return name + "-" + std::to_string(::getpid()); }

  // The order matters to the tests that patch this list: element 2 is the input, 6 the start pts
  // and 8 the mapping prefix. `frame` indexes `pts_` unchecked and must stay below the clip's 35
  // pictures.
  std::vector<std::string> play_arguments(const std::string& mapping_prefix, std::uint64_t frame) const {
    return {"--play-video-shared", "--input", clip_.string(), "--start-frame", std::to_string(frame), "--start-pts",
            std::to_string(pts_[frame]), "--mapping-prefix", mapping_prefix, "--cancel-file",
            (scratch_ / "cancel").string()};
  }

  // Declared before `clip_`, whose initialiser uses it: members are built in the order of
  // declaration.
  const ScratchFolder scratch_;
  const fs::path clip_ = scratch_ / "clip.mkv";
  std::vector<std::int64_t> pts_;
};

// The complete output of a run that fails before its first picture. It is compared as a whole, so
// a stray "ready" line would fail the test too.
const std::string failed_end =
    "{\"schema\":\"worker-video-playback-v1\",\"event\":\"completed\",\"status\":\"FAILED\",\"frames\":0,"
    "\"gpu_display_fallback\":false,\"decode_backend\":\"software\"}\n";

}  // namespace

TEST_F(PlaybackModes, GpuPicturesAreConfirmedOrFallBack) {
  // One flat colour in Y, U, V order, so that any single pixel can stand for the whole picture. It
  // is shared by all the blocks below and outlives their pictures.
  const veltrane::platform::DecoderTexture texture = veltrane::platform::make_flat_decoder_texture(
      veltrane::platform::software_gpu_device(), veltrane::platform::DecoderTexture::Format::nv12, 8, 6,
      std::vector<std::array<std::uint8_t, 3>>{{{200, 128, 128}}});
  struct Case {
    Display answer;
    bool confirmed;
  };
  // Each pass builds a new sink, so its counters start fresh, but reuses the same names. Whatever
  // the previous pass created under them must be gone by then, because a leftover event stops the
  // announcement, as the stale block below shows.
  for (const Case c : {Case{Display::confirms, true}, Case{Display::fails, false}, Case{Display::silent, false}}) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    LineQueue lines;
    VideoPlaybackSink sink(prefix("gpu"), scratch_ / "cancel", [&lines](std::string_view line) { lines.push(line); });
    veltrane::media::preview::GpuPreviewExporter exporter;
    std::vector<std::uint8_t> seen;
    // Started before the sink is called, because that call blocks this thread until the answer or
    // the timeout.
    std::thread display = display_thread(lines, c.answer, seen);
    const auto before = Clock::now();
    // The second argument is the source time in microseconds: picture 12 at 25 per second is 12 *
    // 40000 = 480000.
    const bool go_on = sink(gpu_picture(exporter, texture, 12, 4800), 480000);
    const auto waited = Clock::now() - before;
    // Joined before any check: `seen` is complete only now, and an ASSERT that returned past a
    // joinable thread would end the whole process.
    display.join();
    EXPECT_EQ(go_on, c.confirmed);
    EXPECT_EQ(sink.frames, c.confirmed ? 1u : 0u);
    // A picture that is not confirmed asks for a fallback; it does not count as a failure of the
    // sink. The fallback then names the very picture that was not shown, by index and pts.
    EXPECT_FALSE(sink.sink_failed);
    EXPECT_EQ(sink.fallback.requested, !c.confirmed);
    if (!c.confirmed) {
      EXPECT_EQ(sink.fallback.frame_index, 12u);
      EXPECT_EQ(sink.fallback.pts, 4800);
    }
    // The window saw the picture: full-range luma 200 is grey 200.
    ASSERT_EQ(seen.size(), 8u * 6 * 4);
    // The tolerance of 2 leaves room for rounding in the colour conversion.
    EXPECT_NEAR(seen[0], 200, 2);
    // Only silence costs the full timeout of at least a second. An explicit failure has to end the
    // wait early, just as a confirmation does.
    if (c.answer == Display::silent) {
      EXPECT_GE(waited, std::chrono::milliseconds(1000));
    } else {
      EXPECT_LT(waited, std::chrono::milliseconds(1000));
    }
  }

  {
    // A stale event of a killed run under the picture's name: no events, so
    // no announcement and an immediate fallback, never a wait.
    const std::string token = prefix("stale") + "-12";
    // This is the name the sink arrives at for picture 12: prefix, index, then the event's suffix.
    // The optional holds the event open to the end of the block, so the name stays taken during
    // the call.
    std::optional<veltrane::platform::NamedEvent> stale = veltrane::platform::NamedEvent::create(token + "-gpu-ok");
    ASSERT_TRUE(stale);
    LineQueue lines;
    VideoPlaybackSink sink(prefix("stale"), scratch_ / "cancel", [&lines](std::string_view line) { lines.push(line); });
    veltrane::media::preview::GpuPreviewExporter exporter;
    const auto before = Clock::now();
    EXPECT_FALSE(sink(gpu_picture(exporter, texture, 12, 4800), 0));
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(1000));
    // The sink has already returned, so a wait of zero is enough to show that the queue stayed
    // empty.
    EXPECT_FALSE(lines.pop(std::chrono::milliseconds(0)).has_value());
    EXPECT_TRUE(sink.fallback.requested);
    EXPECT_EQ(sink.fallback.frame_index, 12u);
  }

  // A cancel file present: nothing is announced, nothing falls back.
  scratch_.write("cancel", "");
  LineQueue lines;
  VideoPlaybackSink sink(prefix("gpu"), scratch_ / "cancel", [&lines](std::string_view line) { lines.push(line); });
  veltrane::media::preview::GpuPreviewExporter exporter;
  // False with neither flag set is how cancelling differs from the other ways to stop: an
  // unconfirmed picture sets the fallback request.
  EXPECT_FALSE(sink(gpu_picture(exporter, texture, 3, 0), 0));
  EXPECT_FALSE(lines.pop(std::chrono::milliseconds(0)).has_value());
  EXPECT_FALSE(sink.fallback.requested);
  EXPECT_FALSE(sink.sink_failed);
}

TEST_F(PlaybackModes, PlaysInRealTimeToAnAcknowledgingConsumer) {
  // Without a value the switch is removed from the environment; otherwise it is set to exactly
  // this text. All the cases expect the same CPU pictures.
  struct Case {
    std::optional<std::string> gpu_switch;
    std::string mapping_prefix;
  };
  const Case cases[] = {{std::nullopt, prefix("play")},
                        {"1", prefix("play1")},
                        {"11", prefix("play11")},
                        {"", prefix("playempty")},
                        {std::nullopt, "Local\\" + prefix("p")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mapping_prefix);
    if (c.gpu_switch) {
      ::setenv("VELTRANE_GPU_DIRECT_PREVIEW", c.gpu_switch->c_str(), 1);
    } else {
      ::unsetenv("VELTRANE_GPU_DIRECT_PREVIEW");
    }
    // Frames 25 to 34 remain of the clip's 35, which gives the 10 pictures expected below.
    constexpr std::uint64_t first = 25;
    // Taken before the process starts, so start-up time is included. That can only lengthen the
    // measured times, and the lower bounds at the end stay valid on a slow machine.
    const auto spawned = Clock::now();
    SpawnedWorker worker(play_arguments(c.mapping_prefix, first), SpawnedWorker::Piped{});
    std::vector<Clock::duration> announced;
    std::optional<JsonValue> end;
    while (const std::optional<std::string> line = worker.read_line()) {
      const JsonValue event = parse_json_or_throw(*line);  // every line is JSON, whatever the prefix
      if (event["event"].text == "completed") {
        // Reading goes on to the end of the output, so a picture announced after the end event
        // would still be counted and break the total.
        end = event;
        continue;
      }
      announced.push_back(Clock::now() - spawned);
      // The list has just grown, so the first announcement gives 25 + 1 - 1 = 25. Its source time
      // is then 25 * 40000 = 1000000 microseconds.
      const std::uint64_t index = first + announced.size() - 1;
      EXPECT_EQ(event["mapping"].text, c.mapping_prefix + "-" + std::to_string(index));
      EXPECT_EQ(event["frame_index"].integer(), static_cast<std::int64_t>(index));
      EXPECT_EQ(event["source_us"].integer(), static_cast<std::int64_t>(index) * 40000);
      EXPECT_EQ(event["display_backend"].text, "cpu-image");
      EXPECT_EQ(event["decode_backend"].text, "software");
      const auto sequence = static_cast<std::uint64_t>(std::stoull(event["sequence"].text));
      // The shifted process id has its low 32 bits clear, so the XOR simply fills them in. For
      // process 1000 and frame 25 this is 4294967296000 + 26 = 4294967296026.
      EXPECT_EQ(sequence, (static_cast<std::uint64_t>(worker.pid()) << 32) ^ (index + 1));
      // Opened before the acknowledgement, while the worker is still waiting with this picture.
      // The acknowledgement must carry the sequence of the line just read.
      const std::shared_ptr<PreviewFrame> picture = veltrane::core::acquire_shared_preview(event["mapping"].text);
      ASSERT_NE(picture, nullptr);
      EXPECT_EQ(picture->width, 16);
      EXPECT_TRUE(veltrane::core::acknowledge_shared_preview(event["mapping"].text, sequence));
    }
    EXPECT_EQ(worker.wait(), 0);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->keys(), (std::vector<std::string>{"schema", "event", "status", "frames", "gpu_display_fallback",
                                                     "decode_backend"}));
    EXPECT_EQ((*end)["status"].text, "PASSED");
    EXPECT_EQ((*end)["frames"].integer(), 10);
    EXPECT_FALSE((*end)["gpu_display_fallback"].boolean);
    ASSERT_EQ(announced.size(), 10u);
    // Source times 1 s, 1.04 s, 1.08 s: never announced before start + 0, 40, 80 ms.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_GE(announced[i], std::chrono::milliseconds(40 * i));
  }
}

TEST_F(PlaybackModes, PacesFromTheFirstPictureShown) {
  // One key picture: the start at frame 240 decodes 240 pictures before the
  // first is shown, and the 20 shown after it still take their 19 periods.
  ClipOptions options;
  options.width = 320;
  options.height = 240;
  // Leaves 260 - 240 = 20 pictures to show. With a GOP as long as the clip, decoding has to begin
  // at frame 0.
  options.frames = 260;
  options.gop = 260;
  const fs::path long_clip = scratch_ / "long.mkv";
  make_test_clip(long_clip, options);
  const std::vector<std::int64_t> pts = probe_sorted_video_values(long_clip, "frame=pts");
  constexpr std::uint64_t first = 240;
  const std::string mapping_prefix = prefix("paced");
  SpawnedWorker worker({"--play-video-shared", "--input", long_clip.string(), "--start-frame", std::to_string(first),
                        "--start-pts", std::to_string(pts[first]), "--mapping-prefix", mapping_prefix,
                        "--cancel-file", (scratch_ / "cancel").string()},
                       SpawnedWorker::Piped{});
  std::vector<Clock::time_point> announced;
  while (const std::optional<std::string> line = worker.read_line()) {
    const JsonValue event = parse_json_or_throw(*line);
    // The closing line carries no picture, so there is nothing to time or acknowledge.
    if (event["event"].text != "ready") continue;
    announced.push_back(Clock::now());
    const auto sequence = static_cast<std::uint64_t>(std::stoull(event["sequence"].text));
    EXPECT_TRUE(veltrane::core::acknowledge_shared_preview(event["mapping"].text, sequence));
  }
  EXPECT_EQ(worker.wait(), 0);
  // Stops the test here if the count is off, since `front()` and `back()` need a list that is not
  // empty. The full span would be 19 * 40 = 760 ms, and 380 ms is asked.
  ASSERT_EQ(announced.size(), 20u);
  // 19 frame periods of 40 ms. Paced from the mode's start instead, the 20
  // would come at once after the long decode; half the span still tells the
  // two apart when a loaded machine reads the first line late.
  EXPECT_GE(announced.back() - announced.front(), std::chrono::milliseconds(19 * 40 / 2));
}

// Tells three outcomes apart by exit code: 5 when playback fails, 0 when it is cancelled, and 2
// when the arguments cannot be parsed.
TEST_F(PlaybackModes, PlaybackThatEndsWithoutPassing) {
  // Nobody acknowledges: the first picture waits about a second, then the run fails.
  {
    SpawnedWorker worker(play_arguments(prefix("nobody"), 5), SpawnedWorker::Piped{});
    const std::optional<std::string> ready = worker.read_line();
    ASSERT_TRUE(ready.has_value());
    // This clock starts only once the line has arrived, a little after the worker began to wait.
    // The bound of 900 ms allows for that delay.
    const auto announced = Clock::now();
    EXPECT_EQ(parse_json_or_throw(*ready)["event"].text, "ready");
    const std::optional<std::string> end = worker.read_line();
    const auto waited = Clock::now() - announced;
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(parse_json_or_throw(*end)["status"].text, "FAILED");
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_EQ(worker.wait(), 5);
  }
  // A cancel file present at the first picture.
  scratch_.write("cancel", "");
  {
    const ProgramRun run = run_worker(play_arguments(prefix("cancelled"), 5));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out,
              "{\"schema\":\"worker-video-playback-v1\",\"event\":\"completed\",\"status\":\"CANCELLED\",\"frames\":0,"
              "\"gpu_display_fallback\":false,\"decode_backend\":\"software\"}\n");
  }
  // The later runs name the same cancel path. Left in place, the file could end them as cancelled
  // and hide the reason under test.
  fs::remove(scratch_ / "cancel");

  // Sources that give nothing, a start past the end, prefixes the mapping layer refuses.
  ASSERT_EQ(::mkfifo((scratch_ / "fifo.mkv").c_str(), 0600), 0);
  scratch_.write("damaged.mkv", std::string(4096, 'Z'));
  for (const std::string input : {"missing.mkv", "fifo.mkv", "damaged.mkv"}) {
    std::vector<std::string> arguments = play_arguments(prefix("bad"), 5);
    // Replaces the value after `--input`; the rest of the command line stays valid, so only the
    // source can be at fault.
    arguments[2] = (scratch_ / input).string();
    const ProgramRun run = run_worker(arguments);
    EXPECT_EQ(run.exit_code, 5) << input;
    EXPECT_EQ(run.out, failed_end) << input;
  }
  std::vector<std::string> past_end = play_arguments(prefix("late"), 5);
  // Only the pts is moved past the last picture. Frame 5 does exist, so the run fails because of
  // the timestamp and not the frame number.
  past_end[6] = std::to_string(pts_.back() + 100000);
  for (const std::vector<std::string>& arguments :
       {past_end, play_arguments("quote\"d", 5), play_arguments("a/b", 5)}) {
    const ProgramRun run = run_worker(arguments);
    EXPECT_EQ(run.exit_code, 5) << arguments[8];
    EXPECT_EQ(run.out, failed_end) << arguments[8];
  }
  std::vector<std::string> bad_number = play_arguments(prefix("number"), 5);
  // The leading digits must not pass as 12. The code 2 shows that the request was refused before
  // playback, unlike the 5 above.
  bad_number[6] = "12x";
  EXPECT_EQ(run_worker(bad_number).exit_code, 2);
}

TEST_F(PlaybackModes, BenchmarksCountTheirPictures) {
  for (const std::string mode : {"--preview-stream-benchmark", "--gpu-preview-benchmark"}) {
    SCOPED_TRACE(mode);
    // The count is passed as text so that values such as "-3" reach the worker's own parser.
    const auto bench = [&](const std::string& input, std::uint64_t frame, std::int64_t pts, const std::string& count) {
      return run_worker({mode, "--input", input, "--start-frame", std::to_string(frame), "--start-pts",
                         std::to_string(pts), "--frames", count});
    };
    // From frame 10, 25 of the 35 pictures remain, enough for the 20 asked here but one short of
    // the 26 asked below.
    const ProgramRun passed = bench(clip_.string(), 10, pts_[10], "20");
    EXPECT_EQ(passed.exit_code, 0) << passed.out;
    const JsonValue line = parse_json_or_throw(passed.out);
    EXPECT_EQ(line.keys(), (std::vector<std::string>{"schema", "status", "frames", "seconds", "fps", "gpu_frames",
                                                     "decode_backend"}));
    EXPECT_EQ(line["schema"].text, "preview-stream-benchmark-v1");
    EXPECT_EQ(line["status"].text, "PASSED");
    EXPECT_EQ(line["frames"].integer(), 20);
    EXPECT_EQ(line["gpu_frames"].integer(), 0);
    EXPECT_EQ(line["decode_backend"].text, "software");
    EXPECT_GT(std::stod(line["fps"].text), 0);

    // `frames` is the number of pictures the failing run still reports. It is not always zero: the
    // run that asks for none reports 1, and the one that reaches the end of the stream reports 25.
    struct Failing {
      std::string input;
      std::string count;
      std::int64_t frames;
      std::string detail;
    };
    const Failing failing[] = {
        {clip_.string(), "0", 1, "no pictures asked"},
        {clip_.string(), "26", 25, "the stream ended after 25 of 26 pictures"},
        {"missing.mkv", "5", 0, "the source did not decode from the start picture"}};
    for (const Failing& f : failing) {
      const ProgramRun run = bench(f.input, 10, pts_[10], f.count);
      EXPECT_EQ(run.exit_code, 5) << f.count;
      const JsonValue failed = parse_json_or_throw(run.out);
      EXPECT_EQ(failed["status"].text, "FAILED") << f.count;
      EXPECT_EQ(failed["frames"].integer(), f.frames) << f.count;
      EXPECT_EQ(failed["detail"].text, f.detail) << f.count;
    }
    // A negative count does not parse and ends with 2, whereas "0" parses and fails later with 5.
    EXPECT_EQ(bench(clip_.string(), 10, pts_[10], "-3").exit_code, 2);
  }
}
