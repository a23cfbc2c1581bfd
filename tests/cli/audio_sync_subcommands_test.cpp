// `audio-pcm`, `sync`, `ipc-ping` and `ipc-shutdown` run as a script runs them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "media/index/fnv_hash.h"
#include "tests/cli/cli_runs.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/worker/spawned_worker.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrane::test;

// The report expected for input that yields no audio: zero in each number, and as hash the 64-bit
// FNV offset basis, which is the hash of no bytes.
const std::string zero_pcm =
    "{\"schema\":\"audio-pcm-v1\",\"status\":\"FAILED\",\"sample_rate\":0,\"channels\":0,\"sample_frames\":0,"
    "\"first_pts\":0,\"time_base_num\":0,\"time_base_den\":0,\"rms\":0,\"peak\":0,\"pcm_hash\":\"cbf29ce484222325\"}\n";

// The tone gives numbers that can be worked out: 0.5 s at 48000 Hz is 24000 sample frames. The
// expected hash is taken from the WAV file's own PCM bytes, so the decoder is compared with the
// file and not with itself.
TEST(CliAudioPcm, ReportsTheDecodedSamples) {
  const ScratchFolder folder;
  const fs::path tone = folder / "tone.wav";
  make_lavfi_audio(tone, "aevalsrc=0.25*sin(2*PI*440*t)|0.25*sin(2*PI*660*t):s=48000:d=0.5", {"-c:a", "pcm_s16le"});
  const std::string bytes = read_file(tone);
  // The search starts behind the 12-byte RIFF header. Eight more bytes skip the chunk's name and
  // its 32-bit size, which leaves the samples.
  const std::string data = bytes.substr(bytes.find("data", 12) + 8);

  const ProgramRun whole = run_cli({"audio-pcm", "--input", tone.string()});
  EXPECT_EQ(whole.exit_code, 0);
  EXPECT_NE(whole.out.find("\"sample_frames\":24000,"), std::string::npos) << whole.out;
  EXPECT_NE(whole.out.find("\"pcm_hash\":\"" + veltrane::media::index::hash_text(data) + "\"}\n"), std::string::npos);

  const ProgramRun limited = run_cli({"audio-pcm", "--input", tone.string(), "--max-frames", "1000"});
  EXPECT_EQ(limited.exit_code, 0);
  EXPECT_NE(limited.out.find("\"sample_frames\":1000,"), std::string::npos) << limited.out;
  // 1000 frames of 2 channels with 2 bytes per sample are 4000 bytes.
  EXPECT_NE(limited.out.find("\"pcm_hash\":\"" + veltrane::media::index::hash_text(data.substr(0, 4000)) + "\"}\n"),
            std::string::npos);

  ClipOptions video;
  video.frames = 3;
  make_test_clip(folder / "video.mkv", video);
  // Nobody writes to this FIFO, so a plain open for reading would block. The program has to answer
  // with the failure report instead.
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  for (const char* name : {"video.mkv", "fifo", "missing.wav"}) {
    expect_run({"audio-pcm", "--input", (folder / name).string()}, {5, zero_pcm, ""});
  }
  expect_run({"audio-pcm", "--input", tone.string(), "--max-frames", "-1"},
             {2, "", "veltrane-cli: invalid request: --max-frames must be a complete in-range integer\n"});
  // An option without its value does not fit the subcommand's shape, so the bootstrap line appears
  // with exit code 0 and no error.
  expect_run({"audio-pcm", "--input", tone.string(), "--max-frames"}, {0, "Veltranium CLI bootstrap (M2)\n", ""});
}

// Appends seven name and value pairs, so `values` must hold at least seven entries in the order of
// `names`. With a head of one word, names land at the odd indices and values at the even ones.
std::vector<std::string> with_pairs(std::vector<std::string> head, const std::vector<std::string>& values) {
  const char* names[] = {"--audio-pts", "--video-pts", "--tolerance", "--audio-num",
                         "--audio-den", "--video-num", "--video-den"};
  for (int i = 0; i < 7; ++i) head.insert(head.end(), {names[i], values[i]});
  return head;
}

TEST(CliSync, TheToolAndTheWorkerDecideAlike) {
  struct Case {
    std::vector<std::string> values;  // audio pts, video pts, tolerance, audio num, audio den, video num, video den
    std::string drift_and_action;
  };
  // First row: 90000 ticks of 1/90000 s are 1 s, or 25 ticks of 1/25 s. The video stands at 26, so
  // the drift is 1 and the video is held. In the third row the smallest 64-bit value divided by -1
  // would be 2^63, one past the largest, a division that can trap on common processors.
  const Case cases[] = {
      {{"90000", "26", "0", "1", "90000", "1", "25"}, "1,\"action\":\"hold_video\""},
      {{"5", "-3", "0", "1", "1", "0", "1"}, "-3,\"action\":\"advance_video\""},
      // The quotient outside the type and products beyond 64 bits end normally.
      {{"-9223372036854775808", "0", "0", "1", "-1", "1", "1"}, "-9223372036854775808,\"action\":\"advance_video\""},
      {{"9223372036854775807", "9223372036854775807", "-9223372036854775808", "3", "5", "7", "11"},
       "8959847121516067928,\"action\":\"hold_video\""},
  };
  for (const Case& c : cases) {
    const ProgramRun tool = run_cli(with_pairs({"sync"}, c.values));
    EXPECT_EQ(tool.exit_code, 0) << tool.err;
    EXPECT_EQ(tool.out, "{\"schema\":\"preview-sync-v1\",\"drift_ticks\":" + c.drift_and_action + "}\n");
    std::vector<std::string> worker = with_pairs({VELTRANE_WORKER_PATH, "--sync-step"}, c.values);
    const ProgramRun step = run_program(worker);
    EXPECT_EQ(step.exit_code, 0) << step.err;
    EXPECT_EQ(step.out, "{\"schema\":\"worker-playback-sync-v1\",\"drift_ticks\":" + c.drift_and_action + "}\n");
  }

  std::vector<std::string> unknown = with_pairs({"sync"}, {"1", "2", "3", "4", "5", "6", "7"});
  // Index 3 holds the second option name, "--video-pts", and index 4 its value. Once that value is
  // malformed too, the number is reported and not the unknown name, so values are parsed before
  // names are judged.
  unknown[3] = "--bogus";
  expect_run(unknown, {2, "", "unknown sync option\n"});
  unknown[4] = "two";
  expect_run(unknown, {2, "", "veltrane-cli: invalid request: --bogus must be a complete in-range integer\n"});
  const std::string usage =
      "usage: veltrane-cli sync --audio-pts A --video-pts V --tolerance T --audio-num N --audio-den D --video-num N "
      "--video-den D\n";
  expect_run({"sync", "--audio-pts", "1"}, {2, "", usage});
}

// The process id separates test programs that run at the same time, the counter the pipes within
// one program.
std::string unique_pipe_name() {
  static int counter = 0;
  return "cli-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

TEST(CliControlPipe, PingAndShutdownReachARunningWorker) {
  const std::string reply_head = "{\"schema\":\"control-response-v1\",\"id\":1,\"ok\":true";
  {
    const std::string pipe = unique_pipe_name();
    // The limit of one request ends the worker after the ping, so wait() can return.
    SpawnedWorker worker({"--control-server", "--pipe", pipe, "--requests", "1"});
    const ProgramRun ping = run_cli({"ipc-ping", "--pipe", pipe});
    EXPECT_EQ(ping.exit_code, 0) << ping.err;
    EXPECT_EQ(ping.out.rfind(reply_head, 0), 0u) << ping.out;
    EXPECT_EQ(worker.wait(), 0);
  }
  {
    const std::string pipe = unique_pipe_name();
    // No request limit is given here, so the worker's exit with 0 shows that the shutdown request
    // ended it.
    SpawnedWorker worker({"--control-server", "--pipe", pipe});
    const ProgramRun shutdown = run_cli({"ipc-shutdown", "--pipe", pipe});
    EXPECT_EQ(shutdown.exit_code, 0) << shutdown.err;
    EXPECT_EQ(shutdown.out.rfind(reply_head, 0), 0u) << shutdown.out;
    EXPECT_EQ(worker.wait(), 0);
  }
  // Nobody listening (after the 5 s the request waits), and a name the pipe layer refuses.
  const std::string nobody = unique_pipe_name();
  expect_run({"ipc-ping", "--pipe", nobody}, {4, "", "control pipe request failed: no answer on pipe " + nobody + "\n"});
  expect_run({"ipc-shutdown", "--pipe", "../x"}, {4, "", "control pipe request failed: no answer on pipe ../x\n"});
}

}  // namespace
