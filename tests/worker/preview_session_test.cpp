// The preview session run as the editor's window runs it: requests written to
// the worker's standard input, a window on its own thread that takes and
// acknowledges each published picture, the event lines and exit codes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/preview_frame.h"
#include "core/shared_preview.h"
#include "media/preview/bgra_conversion.h"
#include "media/preview/preview_decode.h"
#include "tests/support/json_document.h"
#include "tests/support/test_clips.h"
#include "tests/worker/spawned_worker.h"
#include "tests/worker/worker_test_support.h"
#include "worker/preview_session.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrane::test;
using veltrane::core::PreviewFrame;

// The window: reads the worker's lines on its own thread; a ready or
// provisional line's picture is taken from the mapping and acknowledged
// (unless told not to) before the line is handed to the test.
class Window {
 public:
  Window(const std::vector<std::string>& options, bool acknowledge = true)
      : worker_(options, SpawnedWorker::Piped{}), acknowledge_(acknowledge) {
    reader_ = std::thread([this] { read(); });
  }
  ~Window() {
    worker_.kill_now();
    if (reader_.joinable()) reader_.join();
  }

  // Pictures are taken from under `name` from now on.
  void watch(const std::string& name) {
    const std::lock_guard lock(mutex_);
    name_ = name;
  }
  // Sends one request line for pictures under `name`.
  void request(const std::string& line, const std::string& name) {
    watch(name);
    worker_.write_input(line + "\n");
  }
  void send(const std::string& text) { worker_.write_input(text); }

  // The next line; none once the worker's output ended.
  std::optional<std::string> line() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !lines_.empty() || ended_; });
    if (lines_.empty()) return std::nullopt;
    std::string next = std::move(lines_.front());
    lines_.pop_front();
    return next;
  }

  // The pictures taken so far, in publication order.
  std::vector<std::shared_ptr<PreviewFrame>> pictures() {
    const std::lock_guard lock(mutex_);
    return pictures_;
  }

  // The exit code of a worker that ends by itself, its standard input still
  // open; one that goes on waiting for input is killed (-1) once silent for
  // the reader's minute.
  int exit_code() {
    if (reader_.joinable()) reader_.join();
    worker_.kill_now();  // no effect on a worker that has ended
    return worker_.wait();
  }

  // Closes standard input and returns the exit code; the lines stay readable.
  int finish() {
    worker_.close_input();
    if (reader_.joinable()) reader_.join();
    return worker_.wait();
  }

 private:
  void read() {
    while (const std::optional<std::string> next = worker_.read_line()) {
      if (next->find("\"event\":\"ready\"") != std::string::npos ||
          next->find("\"event\":\"provisional\"") != std::string::npos) {
        std::string name;
        {
          const std::lock_guard lock(mutex_);
          name = name_;
        }
        if (const auto picture = veltrane::core::acquire_shared_preview(name)) {
          if (acknowledge_) veltrane::core::acknowledge_shared_preview(name, picture->sequence);
          const std::lock_guard lock(mutex_);
          pictures_.push_back(picture);
        }
      }
      const std::lock_guard lock(mutex_);
      lines_.push_back(*next);
      changed_.notify_all();
    }
    const std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  SpawnedWorker worker_;
  const bool acknowledge_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  std::vector<std::shared_ptr<PreviewFrame>> pictures_;
  std::string name_;
  bool ended_ = false;
};

std::string event(const std::string& name, const std::string& status) {
  return "{\"schema\":\"worker-preview-shared-v1\",\"event\":\"" + name + "\",\"status\":\"" + status + "\"}";
}
const std::string completed = event("completed", "PASSED");
const std::string failed = event("failed", "FAILED");
const std::string cancelled = event("cancelled", "CANCELLED");

std::string ready(const std::string& name, std::uint64_t sequence, std::uint64_t frame) {
  return "{\"schema\":\"worker-preview-shared-v1\",\"event\":\"ready\",\"mapping\":\"" + name +
         "\",\"sequence\":" + std::to_string(sequence) + ",\"frame_index\":" + std::to_string(frame) + "}";
}

class PreviewSessionMode : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LOCALAPPDATA", (scratch_ / "cache").c_str(), 1);
    ClipOptions options;
    options.width = 32;
    options.height = 16;
    options.frames = 50;
    options.b_frames = 2;
    make_test_clip(clip_, options);
    pts_ = probe_sorted_video_values(clip_, "frame=pts");
  }

  // The BGRA picture of display frame `frame` (the single-picture decode is
  // checked against FFmpeg's own decode elsewhere).
  std::vector<std::uint8_t> expected_pixels(std::size_t frame) const { return expected_pixels(clip_, pts_, frame); }
  static std::vector<std::uint8_t> expected_pixels(const fs::path& clip, const std::vector<std::int64_t>& pts,
                                                   std::size_t frame) {
    const auto picture = veltrane::media::preview::convert_preview_to_bgra(
        veltrane::media::preview::decode_preview_frame(clip.string(), frame, pts[frame]), 0, 0);
    return picture ? picture->pixels : std::vector<std::uint8_t>{};
  }

  std::string name(const char* stem) const { return std::string(stem) + "-" + std::to_string(::getpid()); }

  const ScratchFolder scratch_;
  const fs::path clip_ = scratch_ / "clip.mkv";
  const fs::path cancel_file_ = scratch_ / "cancel";
  std::vector<std::int64_t> pts_;
};

}  // namespace

TEST_F(PreviewSessionMode, MalformedLinesEndTheSessionSilently) {
  const std::string served_name = name("served");
  const std::string valid = "3 none " + served_name + "\n";
  const std::string long_name(201, 'a');
  struct Case {
    const char* what;
    std::string input;
  };
  const Case cases[] = {
      {"quit with a space", "quit \n"},
      {"an empty line", "\n"},
      {"two tokens", "7 none\n"},
      {"four tokens", "7 none a b\n"},
      {"a minus sign", "-7 none a\n"},
      {"a letter behind the digits", "7x none a\n"},
      {"past 64 bits", "18446744073709551616 none a\n"},
      {"two plus signs", "++7 none a\n"},
      {"pts with plus and minus", "7 +-5 a\n"},
      {"pts past 64 bits", "7 9223372036854775808 a\n"},
      {"a name of 201 characters", "7 none " + long_name + "\n"},
      {"a name with a dot", "7 none a.b\n"},
      {"binary bytes", std::string("7 none \x01\xff\x00z\n", 12)},
      {"after a served request", valid + "7 none a b\n"},
      {"a line longer than the limit", std::string(70000, ' ') + valid},
      // A writer that never ends its line: the worker stops reading at the
      // limit instead of growing.
      {"an endless line", std::string(1 << 20, '7')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Window window({"--preview-session", "--input", clip_.string()});
    window.watch(served_name);
    window.send(c.input);
    const bool served = c.input.rfind(valid, 0) == 0;
    if (served) {
      EXPECT_EQ(window.line(), ready(served_name, 1, 3));
      EXPECT_EQ(window.line(), completed);
    }
    EXPECT_EQ(window.exit_code(), 2);
    EXPECT_EQ(window.line(), std::nullopt);
  }
}

TEST_F(PreviewSessionMode, ServesRequestsUntilQuitOrTheEnd) {
  const std::string a = name("scrub-a");
  Window window({"--preview-session", "--input", clip_.string(), "--cancel-file", cancel_file_.string()});
  // Frame 7 counted from the start; then frame 8 by its pts, written with
  // spaces and plus signs; the same name again once the mapping is gone.
  window.request("7 none " + a, a);
  EXPECT_EQ(window.line(), ready(a, 1, 7));
  EXPECT_EQ(window.line(), completed);
  window.request("  +8 \t+" + std::to_string(pts_[8]) + "   " + a + "  ", a);
  EXPECT_EQ(window.line(), ready(a, 2, 8));
  EXPECT_EQ(window.line(), completed);
  // A cancel file answers every request until it is gone.
  scratch_.write("cancel", "");
  for (int i = 0; i < 2; ++i) {
    window.request("30 " + std::to_string(pts_[30]) + " " + a, a);
    EXPECT_EQ(window.line(), cancelled);
  }
  fs::remove(cancel_file_);
  window.request("30 " + std::to_string(pts_[30]) + " " + a, a);
  EXPECT_EQ(window.line(), ready(a, 3, 30));
  EXPECT_EQ(window.line(), completed);
  // A timestamp no frame has: failed, and the session goes on.
  window.request("31 " + std::to_string(pts_[31] + 1) + " " + a, a);
  EXPECT_EQ(window.line(), failed);
  // The last line needs no line feed.
  window.send("49 " + std::to_string(pts_[49]) + " " + a);
  EXPECT_EQ(window.finish(), 0);
  EXPECT_EQ(window.line(), ready(a, 4, 49));
  EXPECT_EQ(window.line(), completed);
  EXPECT_EQ(window.line(), std::nullopt);

  const auto pictures = window.pictures();
  ASSERT_EQ(pictures.size(), 4u);
  const std::size_t frames[] = {7, 8, 30, 49};
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    EXPECT_EQ(pictures[i]->sequence, i + 1);
    EXPECT_EQ(pictures[i]->frame_index, frames[i]);
    EXPECT_EQ(pictures[i]->width, 32);
    EXPECT_EQ(pictures[i]->height, 16);
    EXPECT_EQ(pictures[i]->pixels, expected_pixels(frames[i])) << frames[i];
  }

  // "quit" ends it at once, the requests behind it unread.
  Window quitting({"--preview-session", "--input", clip_.string()});
  quitting.send("quit\n7 none " + a + "\n");
  EXPECT_EQ(quitting.finish(), 0);
  EXPECT_EQ(quitting.line(), std::nullopt);
}

TEST_F(PreviewSessionMode, TransportStreamPictures) {
  // The same pictures in MPEG-TS, whose seeks land inside groups of pictures.
  const fs::path ts = scratch_ / "clip.ts";
  ClipOptions options;
  options.video = VideoCodec::hevc;
  options.width = 32;
  options.height = 16;
  options.frames = 50;
  options.b_frames = 2;
  options.closed_gop = false;
  make_test_clip(ts, options);
  const std::vector<std::int64_t> pts = probe_sorted_video_values(ts, "frame=pts");
  const std::string a = name("scrub-ts");
  Window window({"--preview-session", "--input", ts.string()});
  const std::size_t frames[] = {40, 41, 17, 30, 5};
  std::uint64_t sequence = 0;
  for (const std::size_t frame : frames) {
    window.request(std::to_string(frame) + " " + std::to_string(pts[frame]) + " " + a, a);
    EXPECT_EQ(window.line(), ready(a, ++sequence, frame));
    EXPECT_EQ(window.line(), completed);
  }
  EXPECT_EQ(window.finish(), 0);
  const auto pictures = window.pictures();
  ASSERT_EQ(pictures.size(), std::size(frames));
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    EXPECT_EQ(pictures[i]->pixels, expected_pixels(ts, pts, frames[i])) << frames[i];
  }
}

TEST_F(PreviewSessionMode, SourcesThatGiveNoPictureAnswerFailed) {
  ASSERT_EQ(::mkfifo((scratch_ / "fifo.mkv").c_str(), 0600), 0);
  const fs::path garbage = scratch_.write("garbage.mkv", std::string(2048, 'g'));
  for (const fs::path& source : {scratch_ / "missing.mkv", scratch_ / "fifo.mkv", garbage}) {
    SCOPED_TRACE(source.string());
    Window window({"--preview-session", "--input", source.string()});
    window.request("3 none a", "a");
    EXPECT_EQ(window.line(), failed);
    window.request("4 120 a", "a");
    EXPECT_EQ(window.line(), failed);
    window.send("quit\n");
    EXPECT_EQ(window.finish(), 0);
  }
}

TEST_F(PreviewSessionMode, ProgressivePicturesComeFirst) {
  const std::string a = name("progressive");
  Window window({"--preview-session-progressive", "--input", clip_.string(), "--cancel-file", cancel_file_.string()});
  // A seek lands on the key picture of frame 24 and offers it first.
  window.request("30 " + std::to_string(pts_[30]) + " " + a, a);
  EXPECT_EQ(window.line(), "{\"schema\":\"worker-preview-shared-v1\",\"event\":\"provisional\",\"sequence\":1}");
  EXPECT_EQ(window.line(), ready(a, 2, 30));
  EXPECT_EQ(window.line(), completed);
  // The next frame decodes on: nothing provisional.
  window.request("31 " + std::to_string(pts_[31]) + " " + a, a);
  EXPECT_EQ(window.line(), ready(a, 3, 31));
  EXPECT_EQ(window.line(), completed);
  EXPECT_EQ(window.finish(), 0);
  const auto pictures = window.pictures();
  ASSERT_EQ(pictures.size(), 3u);
  EXPECT_EQ(pictures[0]->frame_index, 30u);
  EXPECT_EQ(pictures[0]->pixels, expected_pixels(24));
  EXPECT_EQ(pictures[1]->pixels, expected_pixels(30));
  EXPECT_EQ(pictures[2]->pixels, expected_pixels(31));
}

TEST_F(PreviewSessionMode, ThumbnailSessionScalesTo320) {
  struct Case {
    int width;
    int height;
    int thumbnail_height;
  };
  for (const Case c : {Case{1920, 1080, 180}, Case{1000, 334, 106}}) {
    SCOPED_TRACE(c.width);
    ClipOptions options;
    options.width = c.width;
    options.height = c.height;
    options.frames = 3;
    const fs::path clip = scratch_ / ("wide-" + std::to_string(c.width) + ".mkv");
    make_test_clip(clip, options);
    Window window({"--thumbnail-session", "--input", clip.string(), "--cancel-file", cancel_file_.string()});
    const std::string t = name("thumbnail");
    window.request("1 none " + t, t);
    EXPECT_EQ(window.line(), ready(t, 1, 1));
    EXPECT_EQ(window.line(), completed);
    EXPECT_EQ(window.finish(), 0);
    const auto pictures = window.pictures();
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0]->width, 320);
    EXPECT_EQ(pictures[0]->height, c.thumbnail_height);
  }
  using veltrane::worker::preview_thumbnail_height;
  EXPECT_EQ(preview_thumbnail_height(1000, 333, 320), 106);  // 106.56 truncated
  EXPECT_EQ(preview_thumbnail_height(10000, 10, 320), 1);    // 0 raised to 1
  EXPECT_EQ(preview_thumbnail_height(1920, 1080, 0), 0);
  EXPECT_EQ(preview_thumbnail_height(0, 1080, 320), 0);
}

TEST_F(PreviewSessionMode, PublicationsThatEndTheSessionWith5) {
  // A name another process holds.
  const std::string taken = name("taken");
  PreviewFrame held;
  held.width = 1;
  held.height = 1;
  held.stride = 4;
  held.pixels = {1, 2, 3, 4};
  const auto holder = veltrane::core::SharedPreviewPublisher::publish(taken, held);
  ASSERT_TRUE(holder.has_value());
  Window window({"--preview-session", "--input", clip_.string()});
  window.request("3 none " + taken, taken);
  EXPECT_EQ(window.finish(), 5);
  EXPECT_EQ(window.line(), std::nullopt);

  // A window that never acknowledges: 1000 waits of 5 ms after the ready line.
  const std::string ignored = name("ignored");
  Window silent({"--preview-session", "--input", clip_.string()}, false);
  silent.request("3 none " + ignored, ignored);
  EXPECT_EQ(silent.line(), ready(ignored, 1, 3));
  const auto announced = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.finish(), 5);
  EXPECT_GE(std::chrono::steady_clock::now() - announced, std::chrono::milliseconds(4900));
  EXPECT_EQ(silent.line(), std::nullopt);
  // The mapping went with the worker.
  EXPECT_EQ(veltrane::core::acquire_shared_preview(ignored), nullptr);
}

TEST(PreviewRequestLine, ParsesTheThreeTokens) {
  using veltrane::worker::parse_preview_request;
  using veltrane::worker::PreviewRequest;
  struct Case {
    std::string line;
    std::optional<PreviewRequest> request;
  };
  const Case cases[] = {
      {"7 none a", PreviewRequest{7, std::nullopt, "a"}},
      {"+5 +12 A-z_9", PreviewRequest{5, 12, "A-z_9"}},
      {"\t0  -9223372036854775808\r b ", PreviewRequest{0, INT64_MIN, "b"}},
      {"18446744073709551615 9223372036854775807 " + std::string(200, 'n'),
       PreviewRequest{UINT64_MAX, INT64_MAX, std::string(200, 'n')}},
      {"7 None a", std::nullopt},
      {"+ none a", std::nullopt},
      {"7 - a", std::nullopt},
      {"quit", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_preview_request(c.line), c.request) << c.line;
    if (c.request) {
      EXPECT_EQ(parse_preview_request(veltrane::worker::preview_request_line(*c.request)), c.request);
    }
  }
}
