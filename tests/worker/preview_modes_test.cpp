// The single-picture preview modes run as the editor runs them: lines, exit
// codes, the image files they leave and the shared picture they hand over.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/preview_frame.h"
#include "core/shared_preview.h"
#include "media/preview/bgra_conversion.h"
#include "media/preview/ppm_image.h"
#include "media/preview/preview_decode.h"
#include "tests/support/json_document.h"
#include "tests/support/test_clips.h"
#include "tests/worker/worker_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrane::test;

// Runs the worker on a clip of 50 pictures, numbered 0 to 49. A test of the shared picture also
// starts the consumer thread, which reports back through the atomic members; tearing down ends
// that thread while those members still exist.
class PreviewModes : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LOCALAPPDATA", (scratch_ / "cache").c_str(), 1);
    ClipOptions options;
    options.width = 16;
    options.height = 16;
    options.frames = 50;
    options.b_frames = 2;
    make_test_clip(clip_, options);
  }

  // A consumer on its own thread: waits for the picture under `name`,
  // acknowledges it and keeps what it saw.
  void consume(const std::string& name) {
    // The name is copied because the caller's string may be gone before the thread ends. Call this
    // once per test: assigning over a thread that is still joinable terminates the process.
    consumer_ = std::thread([this, name] {
      // About 20 s: a sanitized worker on a loaded machine may take several
      // seconds to start and publish; a finished test stops the loop at once.
      for (int i = 0; i < 10000 && !stop_; ++i) {
        // Null means that nothing is published under the name yet, so the loop sleeps 2 ms and
        // asks again; 10000 rounds make up the 20 s.
        if (const auto picture = veltrane::core::acquire_shared_preview(name)) {
          seen_sequence_ = picture->sequence;
          acknowledged_ = veltrane::core::acknowledge_shared_preview(name, picture->sequence);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }

  // Also covers a test that an ASSERT left early: destroying a joinable thread would terminate the
  // process, and the flag spares the join the rest of the 20 s.
  void TearDown() override {
    stop_ = true;
    if (consumer_.joinable()) consumer_.join();
  }

  const ScratchFolder scratch_;
  const fs::path clip_ = scratch_ / "clip.mkv";
  std::thread consumer_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> seen_sequence_{0};
  std::atomic<bool> acknowledged_{false};
};

// Returns only the lines closed by a newline and drops an unfinished tail: "a\nb\n" gives two
// lines, "a\nb" only one. A check on the count therefore also proves that the last line was ended.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

}  // namespace

TEST_F(PreviewModes, PreviewPrintsTheDecodedFrameReport) {
  ASSERT_EQ(::mkfifo((scratch_ / "fifo.mkv").c_str(), 0600), 0);
  const ProgramRun found = run_worker({"--preview", "--input", clip_.string(), "--frame", "7"});
  EXPECT_EQ(found.exit_code, 0);
  const JsonValue report = parse_json_or_throw(found.out);
  EXPECT_EQ(report["schema"].text, "decoded-frame-v1");
  // The sorted list is in display order, so entry 7 is the timestamp of the eighth picture shown.
  EXPECT_EQ(report["pts"].integer(), probe_sorted_video_values(clip_, "frame=pts")[7]);

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  };
  // A source or frame that cannot be read still exits with 0 and puts the error in the JSON line.
  // Only a number that does not parse gives 2 and no output. The long number is 2^64 - 1, the
  // largest that fits in 64 bits, so it parses and then fails as a missing frame.
  const Case cases[] = {
      // A FIFO answers at once, as a file that cannot be opened.
      {{"--preview", "--input", (scratch_ / "fifo.mkv").string(), "--frame", "1"},
       0,
       "{\"error\":\"avformat_open_input failed\"}\n"},
      {{"--preview", "--input", clip_.string(), "--frame", "18446744073709551615"},
       0,
       "{\"error\":\"requested frame was not decoded\",\"decoded_frames\":0}\n"},
      {{"--preview", "--input", clip_.string(), "--frame", "-1"}, 2, ""},
  };
  for (const Case& c : cases) {
    const ProgramRun run = run_worker(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args[4];
    EXPECT_EQ(run.out, c.out) << c.args[4];
  }
  // N is parsed before P: its message is the one shown.
  const ProgramRun both_bad = run_worker(
      {"--preview-image-pts", "--input", clip_.string(), "--frame", "x", "--pts", "y", "--output", "o.ppm"});
  EXPECT_EQ(both_bad.exit_code, 2);
  EXPECT_EQ(both_bad.out, "");
  EXPECT_EQ(both_bad.err, "veltrane-worker: invalid request: --frame \"x\": unsigned integer expected\n");
}

TEST_F(PreviewModes, ImageModesWriteThePicture) {
  const std::vector<std::int64_t> pts = probe_sorted_video_values(clip_, "frame=pts");
  // Both modes must print this same line, whether the frame was found by its index alone or with
  // its pts.
  const std::string passed =
      "{\"schema\":\"worker-preview-image-v1\",\"status\":\"PASSED\",\"frame_index\":31,\"width\":16,\"height\":16,"
      "\"decode_backend\":\"software\"}\n";
  const fs::path by_index = scratch_ / "index.ppm";
  const fs::path by_pts = scratch_ / "pts.ppm";
  const ProgramRun index_run =
      run_worker({"--preview-image", "--input", clip_.string(), "--frame", "31", "--output", by_index.string()});
  EXPECT_EQ(index_run.exit_code, 0);
  EXPECT_EQ(index_run.out, passed);
  const ProgramRun pts_run = run_worker({"--preview-image-pts", "--input", clip_.string(), "--frame", "31", "--pts",
                                         std::to_string(pts[31]), "--output", by_pts.string()});
  EXPECT_EQ(pts_run.exit_code, 0);
  EXPECT_EQ(pts_run.out, passed);
  const std::string image = read_file(by_index);
  // The header takes 3 + 6 + 4 = 13 bytes, and the pixels follow with three bytes each, so the
  // file has 13 + 768 = 781 bytes.
  ASSERT_EQ(image.size(), 13u + 16 * 16 * 3);
  EXPECT_EQ(image.substr(0, 13), "P6\n16 16\n255\n");
  EXPECT_EQ(read_file(by_pts), image);
  // The picture of frame 31 is not the picture of frame 30.
  const fs::path other = scratch_ / "other.ppm";
  run_worker({"--preview-image", "--input", clip_.string(), "--frame", "30", "--output", other.string()});
  EXPECT_NE(read_file(other), image);

  // Frame 50 is the first one past the end, since the clip's pictures are numbered from 0 to 49.
  const ProgramRun nothing =
      run_worker({"--preview-image", "--input", clip_.string(), "--frame", "50", "--output", other.string()});
  EXPECT_EQ(nothing.exit_code, 5);
  EXPECT_EQ(nothing.out,
            "{\"schema\":\"worker-preview-image-v1\",\"status\":\"FAILED\",\"detail\":\"frame 50 of input " +
                clip_.string() + " did not decode to a picture\"}\n");
}

TEST_F(PreviewModes, ImageOutputsThatAreRefused) {
  const std::string before = "what stood here before";
  const fs::path kept = scratch_.write("kept.ppm", before);
  ASSERT_EQ(::mkfifo((scratch_ / "fifo.ppm").c_str(), 0600), 0);
  fs::create_directory(scratch_ / "folder.ppm");
  // The refusals are tried on a copy, which also serves as the input of each case. Its bytes are
  // kept here to compare at the end.
  fs::copy_file(clip_, scratch_ / "copy.mkv");
  // A hard link is a second name for the same file, so comparing paths alone could not show that
  // the output is the input.
  ASSERT_EQ(::link((scratch_ / "copy.mkv").c_str(), (scratch_ / "hardlink.mkv").c_str()), 0);
  const std::string source_bytes = read_file(scratch_ / "copy.mkv");
  const std::string copy = (scratch_ / "copy.mkv").string();
  const std::string worker_path = VELTRANE_WORKER_PATH;

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string sentence;  // on standard error, after the output's name
  };
  // The output has to stay the last argument, because the check below takes the expected file name
  // from `args.back()`. The shell case keeps to the same order.
  const auto image = [&](const std::string& output) {
    return std::vector<std::string>{worker_path, "--preview-image", "--input", copy, "--frame", "3", "--output",
                                    output};
  };
  // In the last case the shell sets the limit and then replaces itself with the worker, which
  // inherits it: `$0` is the worker's path and `$@` its arguments. The picture takes 781 bytes, so
  // a limit of 512 is certain to stop the write.
  const Case cases[] = {
      {"the source itself", image(copy), " is the input itself"},
      {"the source in another letter case", image((scratch_ / "COPY.MKV").string()), " is the input itself"},
      {"the source through a hard link", image((scratch_ / "hardlink.mkv").string()), " is the input itself"},
      {"a FIFO", image((scratch_ / "fifo.ppm").string()), " is not a regular file"},
      {"a folder", image((scratch_ / "folder.ppm").string()), " is not a regular file"},
      {"a missing folder", image((scratch_ / "missing" / "a.ppm").string()), " could not be written"},
      // A full disk: the writes fail past 512 bytes (SIGXFSZ is ignored).
      {"a write that fails",
       {"sh", "-c", "ulimit -f 1; exec \"$0\" \"$@\"", worker_path, "--preview-image", "--input", copy, "--frame", "3",
        "--output", kept.string()},
       " could not be written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramRun run = run_program(c.args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("veltrane-worker: invalid request: output " + c.args.back() + c.sentence), std::string::npos)
        << run.err;
  }
  // The write that failed was aimed at this file, and its old content must have survived. The
  // input must be unchanged too, and no work file may remain in the folder.
  EXPECT_EQ(read_file(kept), before);
  EXPECT_EQ(read_file(scratch_ / "copy.mkv"), source_bytes);
  for (const std::string& entry : scratch_.entries()) EXPECT_EQ(entry.find(".veltrane-work"), std::string::npos) << entry;
}

TEST_F(PreviewModes, SharedPictureIsAcknowledged) {
  // A name with the prefix the mapping layer accepts: the lines stay valid JSON.
  const std::string name = "Local\\veltrane-preview-test-" + std::to_string(::getpid());
  // The consumer must be running before the worker starts: `run_worker` returns only after the
  // worker has exited, and the worker needs the acknowledgement before that.
  consume(name);
  const ProgramRun run = run_worker({"--preview-shared", "--input", clip_.string(), "--frame", "41", "--mapping", name});
  stop_ = true;  // the worker has exited: whatever it published was seen by now
  // Joined before the checks, so that what the thread stored is final. Tearing down then finds
  // nothing left to join.
  consumer_.join();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  const JsonValue ready = parse_json_or_throw(lines[0]);
  EXPECT_EQ(ready["event"].text, "ready");
  EXPECT_EQ(ready["mapping"].text, name);
  const auto sequence = static_cast<std::uint64_t>(std::stoull(ready["sequence"].text));
  // (process id << 32) XOR (N + 1)
  EXPECT_EQ(sequence & 0xffffffffu, 42u);
  // The worker's process id is not known here, so the upper half is only required to be nonzero.
  // Comparing with what the consumer saw then ties the printed line to the published picture.
  EXPECT_GT(sequence >> 32, 0u);
  EXPECT_EQ(seen_sequence_, sequence);
  EXPECT_TRUE(acknowledged_);
  EXPECT_EQ(ready["frame_index"].integer(), 41);
  EXPECT_EQ(ready["width"].integer(), 16);
  // Four bytes per pixel without padding: 16 * 4 = 64.
  EXPECT_EQ(ready["stride"].integer(), 64);
  EXPECT_EQ(ready["pixel_format"].integer(), 28);
  EXPECT_EQ(lines[1],
            "{\"schema\":\"worker-preview-shared-v1\",\"event\":\"completed\",\"status\":\"PASSED\","
            "\"acknowledged\":true}");
}

TEST_F(PreviewModes, SharedPictureRefusals) {
  const std::string failed = "{\"schema\":\"worker-preview-shared-v1\",\"event\":\"failed\",\"status\":\"FAILED\"}\n";
  const std::string taken = "veltrane-preview-taken-" + std::to_string(::getpid());
  veltrane::core::PreviewFrame picture;
  // The smallest consistent picture: one pixel, a stride of four bytes and four bytes of data.
  picture.width = 1;
  picture.height = 1;
  picture.stride = 4;
  picture.pixel_format = 28;
  picture.pixels = {1, 2, 3, 4};
  // Holds the name for the whole test. If this object were destroyed earlier, the first run below
  // could publish under the name and would not be refused.
  const auto holder = veltrane::core::SharedPreviewPublisher::publish(taken, picture);
  ASSERT_TRUE(holder.has_value());
  // A name already in use, one of 201 characters and one with a slash. Each must fail without a
  // "ready" line.
  for (const std::string& name : {taken, std::string(201, 'a'), std::string("a/b")}) {
    const ProgramRun run = run_worker({"--preview-shared", "--input", clip_.string(), "--frame", "1", "--mapping", name});
    EXPECT_EQ(run.exit_code, 5) << name;
    EXPECT_EQ(run.out, failed) << name;
  }
  // Here the name is free and frame 9 exists; what fails is the pts, which lies far past the end
  // of the clip.
  const ProgramRun nothing = run_worker(
      {"--preview-shared", "--input", clip_.string(), "--frame", "9", "--mapping", "free-name", "--pts", "99999999"});
  EXPECT_EQ(nothing.exit_code, 5);
  EXPECT_EQ(nothing.out, failed);
}

TEST_F(PreviewModes, ThumbnailStripWritesTheRequestedFrames) {
  ClipOptions options;
  // The source is exactly four times the strip's 320 x 180 in both directions, so the thumbnails
  // keep its proportions.
  options.width = 1280;
  options.height = 720;
  options.frames = 24;
  options.b_frames = 2;
  const fs::path wide = scratch_ / "wide.mkv";
  make_test_clip(wide, options);
  const std::vector<std::int64_t> pts = probe_sorted_video_values(wide, "frame=pts");
  // Neither of the two folder levels exists yet, so the worker has to create both.
  const fs::path strip = scratch_ / "strip" / "deeper";
  // Entries are written as frame:pts and separated by commas.
  const std::string list = "10:" + std::to_string(pts[10]) + ",20:" + std::to_string(pts[20]);
  const ProgramRun run =
      run_worker({"--thumbnail-strip-pts", "--input", wide.string(), "--frames", list, "--output-dir", strip.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "{\"schema\":\"worker-thumbnail-strip-v1\",\"status\":\"PASSED\",\"count\":2,\"requested\":2,"
            "\"decode_backend\":\"software\"}\n");
  // Each file is the 320 x 180 conversion of exactly its frame.
  const int frames[] = {10, 20};
  // Files are named by their position in the list, not by their frame: `0.ppm` holds frame 10 and
  // `1.ppm` frame 20.
  for (int i = 0; i < 2; ++i) {
    // The reference is made in this process with the library's own decoding and conversion, so the
    // files can be compared byte for byte.
    const auto expected = veltrane::media::preview::convert_preview_to_bgra(
        veltrane::media::preview::decode_preview_frame(wide.string(), frames[i], pts[frames[i]]), 320, 180);
    ASSERT_NE(expected, nullptr);
    const fs::path reference = scratch_ / ("expected-" + std::to_string(i) + ".ppm");
    ASSERT_TRUE(veltrane::media::preview::write_ppm_image(reference, *expected));
    const std::string image = read_file(strip / (std::to_string(i) + ".ppm"));
    EXPECT_EQ(image.substr(0, 15), "P6\n320 180\n255\n");
    EXPECT_EQ(image, read_file(reference)) << i;
  }
  // Guards against a strip that repeats one picture, which the checks above would miss if the
  // reference decoding made the same mistake.
  EXPECT_NE(read_file(strip / "0.ppm"), read_file(strip / "1.ppm"));
}

TEST_F(PreviewModes, ThumbnailStripRefusals) {
  const std::vector<std::int64_t> pts = probe_sorted_video_values(clip_, "frame=pts");
  const fs::path file = scratch_.write("a-file", "x");
  std::string sixty_five;
  // The frame numbers run from 0 to 64, but the clip has only 50 timestamps, so these wrap around:
  // entry 50 pairs frame 50 with the pts of frame 0.
  for (int i = 0; i < 65; ++i) sixty_five += (i ? "," : "") + std::to_string(i) + ":" + std::to_string(pts[i % 50]);
  // Cutting at the last comma removes exactly one entry and leaves 64.
  const std::string sixty_four = sixty_five.substr(0, sixty_five.rfind(','));
  // An empty `err` means that the message is not compared; the exit code and the empty standard
  // output are checked in each case.
  struct Case {
    const char* what;
    std::string list;
    std::string folder;
    int exit_code;
    std::string err;
  };
  const std::string folder = (scratch_ / "strips").string();
  const Case cases[] = {
      {"an empty list", "", folder, 2, ""},
      {"65 entries", sixty_five, folder, 2, ""},
      {"a trailing comma", "10:0,", folder, 2, ""},
      {"an entry without ':'", "10", folder, 2, ""},
      {"a folder that is a file", "10:0", file.string(), 2, ""},
      {"a bad frame number", "x:0", folder, 2, "veltrane-worker: invalid request: unsigned integer expected\n"},
      // The pts is read before the frame number.
      {"both bad", "x:y", folder, 2, "veltrane-worker: invalid request: signed integer expected\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramRun run =
        run_worker({"--thumbnail-strip-pts", "--input", clip_.string(), "--frames", c.list, "--output-dir", c.folder});
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(run.err, c.err);
    }
  }
  EXPECT_EQ(read_file(file), "x");
  // 64 entries are accepted.
  const ProgramRun full = run_worker(
      {"--thumbnail-strip-pts", "--input", clip_.string(), "--frames", sixty_four, "--output-dir", folder});
  EXPECT_EQ(full.exit_code, 0) << full.err;
  // Numbering starts at 0, so this is the file of the 64th entry.
  EXPECT_TRUE(fs::exists(fs::path(folder) / "63.ppm"));

  // The third of four does not decode: the two before it stay, no line.
  const fs::path partial = scratch_ / "partial";
  // One tick past the last timestamp, so no picture can answer the third entry, although frame 3
  // itself exists.
  const std::string missing_third = "1:" + std::to_string(pts[1]) + ",2:" + std::to_string(pts[2]) +
                                    ",3:" + std::to_string(pts.back() + 1) + ",4:" + std::to_string(pts[4]);
  const ProgramRun third = run_worker(
      {"--thumbnail-strip-pts", "--input", clip_.string(), "--frames", missing_third, "--output-dir", partial.string()});
  // Valid arguments whose picture is missing give 5, not the 2 of the refused lists. The entry in
  // the message is counted from 0, like the files: the third one is "strip entry 2".
  EXPECT_EQ(third.exit_code, 5);
  EXPECT_EQ(third.out, "{\"schema\":\"worker-thumbnail-strip-v1\",\"status\":\"FAILED\",\"detail\":\"strip entry 2: "
                       "frame 3 at pts " +
                           std::to_string(pts.back() + 1) + " of input " + clip_.string() +
                           " did not decode to a picture\"}\n");
  EXPECT_TRUE(fs::exists(partial / "0.ppm"));
  EXPECT_TRUE(fs::exists(partial / "1.ppm"));
  EXPECT_FALSE(fs::exists(partial / "2.ppm"));

  // A FIFO where a strip file goes: refused, and left as it is.
  const fs::path fifo_folder = scratch_ / "fifo-strip";
  // The folder is made beforehand to hold the FIFO, so the refusal concerns the file and not the
  // folder.
  fs::create_directory(fifo_folder);
  ASSERT_EQ(::mkfifo((fifo_folder / "0.ppm").c_str(), 0600), 0);
  const ProgramRun fifo = run_worker({"--thumbnail-strip-pts", "--input", clip_.string(), "--frames",
                                      "1:" + std::to_string(pts[1]), "--output-dir", fifo_folder.string()});
  EXPECT_EQ(fifo.exit_code, 2);
  EXPECT_EQ(fifo.out, "");
  // Still a FIFO, so it was neither replaced nor removed. Since a plain open for writing would
  // block without a reader, the run's return also shows that the worker did not get stuck on it.
  EXPECT_TRUE(fs::is_fifo(fifo_folder / "0.ppm"));
}
