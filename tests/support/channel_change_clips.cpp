// Clips for the audio channel-count scan, made by the ffmpeg program: AAC in
// ADTS frames can change its channel configuration from one frame to the
// next, and FFmpeg's decoder follows it, as with broadcasts switching between
// 2.0 and 5.1 at a break.

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/support/test_process.h"

namespace veltrane::test {
namespace {

// -y lets a step overwrite an existing output, and -nostdin keeps ffmpeg from waiting on the
// terminal. `step` only names the clip in the exception, next to ffmpeg's own error text.
void run_ffmpeg(const std::vector<std::string>& arguments, const char* step) {
  std::vector<std::string> command = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const ProgramRun run = run_program(command);
  if (run.exit_code != 0) throw std::runtime_error(std::string(step) + ": ffmpeg failed: " + run.err);
}

// Fixed notation with six decimals, so ffmpeg sees no exponent: 1.5 becomes "1.500000".
std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", seconds);
  return text;
}

// One ADTS segment of a 440 Hz tone with `channels` channels.
std::vector<std::uint8_t> adts_tone(const std::filesystem::path& work, int channels, double seconds) {
  // ffmpeg converts the mono sine to the wanted count with -ac, so 6 gives a 5.1 stream whose
  // channels derive from one tone.
  run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + seconds_text(seconds), "-ac",
              std::to_string(channels), "-c:a", "aac", "-b:a", "64k", "-f", "adts", work.string()},
             "ADTS segment");
  // The bytes are in memory before the file goes, so the next segment can use the same work path.
  std::vector<std::uint8_t> bytes = read_file_bytes(work);
  std::filesystem::remove(work);
  return bytes;
}

// Offsets rather than pointers, so a frame stays valid while the buffer is changed in place, as
// garble does.
struct AdtsFrame {
  std::size_t offset = 0;
  std::size_t header = 0;  // 7 bytes, 9 with the CRC
  std::size_t length = 0;  // header included
};

// Finds the frames by hopping from header to header with the length each one states. Throws when a
// hop does not land on a sync word or a frame runs past the end.
std::vector<AdtsFrame> adts_frames(const std::vector<std::uint8_t>& bytes) {
  std::vector<AdtsFrame> frames;
  // The 7 bytes keep the header reads below in range; a shorter rest at the end is left out
  // without an error.
  for (std::size_t at = 0; at + 7 <= bytes.size();) {
    if (bytes[at] != 0xFF || (bytes[at + 1] & 0xF0) != 0xF0) throw std::runtime_error("ADTS segment out of sync");
    // The 13-bit length is spread over three bytes: 2 bits, 8 bits, 3 bits. Bytes 80 2E 7F at
    // positions 3 to 5 give 0 + 368 + 3 = 371.
    const std::size_t length = (static_cast<std::size_t>(bytes[at + 3] & 3) << 11) |
                               (static_cast<std::size_t>(bytes[at + 4]) << 3) | (bytes[at + 5] >> 5);
    // The minimum covers the longer header, so garble's range cannot begin past its end, and `at`
    // moves on with every pass.
    if (length < 9 || at + length > bytes.size()) throw std::runtime_error("ADTS frame length");
    // A set lowest bit in the second byte means that there is no CRC, hence the shorter header.
    frames.push_back({at, (bytes[at + 1] & 1) != 0 ? 7u : 9u, length});
    at += length;
  }
  return frames;
}

// The payload replaced by fixed pseudo-random bytes; the header stays, so the
// frame is still found and handed to the decoder, which refuses it as invalid data.
void garble(std::vector<std::uint8_t>& bytes, const AdtsFrame& frame) {
  // The fixed start value makes the damage the same in every run. The product wraps modulo 2^32,
  // and bits 16 to 23 are taken because the low bits of such a generator repeat quickly.
  std::uint32_t state = 0x12345678;
  for (std::size_t i = frame.offset + frame.header; i < frame.offset + frame.length; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<std::uint8_t>(state >> 16);
  }
}

}  // namespace

// Joins a stereo and a six-channel segment into one ADTS stream, damages at most one frame, then
// muxes it with a test picture into a transport stream. ADTS frames carry their own headers, so
// plain concatenation is enough.
void make_channel_change_clip(const std::filesystem::path& path, const ChannelChangeClip& clip) {
  const std::filesystem::path work = path.string() + ".segment.aac";
  std::vector<std::uint8_t> audio = adts_tone(work, 2, clip.stereo_seconds);
  const std::vector<std::uint8_t> surround = adts_tone(work, 6, clip.surround_seconds);
  audio.insert(audio.end(), surround.begin(), surround.end());
  const std::vector<AdtsFrame> frames = adts_frames(audio);
  switch (clip.damage) {
    case ChannelChangeClip::Damage::none: break;
    case ChannelChangeClip::Damage::first_frame: garble(audio, frames.front()); break;
    case ChannelChangeClip::Damage::last_frame: garble(audio, frames.back()); break;
    // Counts over the joined stream, so it needs two frames there; the first frame belongs to the
    // stereo part and the last to the surround part.
    case ChannelChangeClip::Damage::before_last_frame: garble(audio, frames[frames.size() - 2]); break;
  }
  write_file_bytes(work, audio);
  // -itsoffset acts on the input that follows it, so it delays the video and not the audio. The
  // duration comes from the frame count: 50 frames at 25 per second give 2.000000.
  std::vector<std::string> arguments = {"-itsoffset", seconds_text(clip.video_delay_seconds), "-f", "lavfi", "-i",
                                        "testsrc2=size=64x64:rate=25:duration=" + seconds_text(clip.video_frames / 25.0),
                                        "-i", work.string()};
  // The order of the -map options sets the order of the streams in the output; input 0 is the
  // picture and input 1 the sound.
  if (clip.audio_first) {
    arguments.insert(arguments.end(), {"-map", "1:a", "-map", "0:v"});
  } else {
    arguments.insert(arguments.end(), {"-map", "0:v", "-map", "1:a"});
  }
  // The audio must be copied: encoding it again would decode the damaged frame and settle on one
  // channel layout.
  arguments.insert(arguments.end(), {"-frames:v", std::to_string(clip.video_frames), "-c:v", "libx264", "-preset",
                                     "ultrafast", "-threads", "1", "-g", "25", "-bf", "0", "-c:a", "copy", "-f",
                                     "mpegts", path.string()});
  // The work file is removed on failure too, and the rethrow keeps ffmpeg's message for the test.
  try {
    run_ffmpeg(arguments, "channel change clip");
  } catch (...) {
    std::filesystem::remove(work);
    throw;
  }
  std::filesystem::remove(work);
}

// setts counts packets from 0, and -bf 0 makes packet order the display order. With `repeat` 5,
// packets 4 and 5 both stand at 0.16 s and packet 6 at 0.24 s. The escaped commas stay inside the
// expression instead of separating filters.
void make_repeated_timestamp_clip(const std::filesystem::path& path, int frames, int repeat) {
  // The bitstream filter gives packet `repeat` the timestamps of the packet before it.
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25:duration=" + seconds_text(frames / 25.0), "-frames:v", std::to_string(frames), "-c:v",
              "libx264", "-preset", "ultrafast", "-threads", "1", "-g", "25", "-bf", "0", "-bsf:v",
              "setts=ts=if(eq(N\\," + std::to_string(repeat) + ")\\,PREV_OUTPTS\\,PTS)", path.string()},
             "repeated timestamp clip");
}

// Times are in 1/90000 s, so 3000 is one frame at 30 per second. Frames 0 to 29 are regular,
// ending at 87000; frames 30 to 32 follow at 87045, 87090 and 87135, half a millisecond apart;
// frame 33 resumes at 93000. Passthrough and the fine encoder and track time bases keep these
// steps from being dropped or rounded together.
void make_burst_clip(const std::filesystem::path& path) {
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30:duration=2", "-f", "lavfi", "-i",
              "sine=frequency=440:duration=2:sample_rate=48000", "-vf",
              "settb=1/90000,setpts='if(lt(N\\,30)\\,N*3000\\,if(lt(N\\,33)\\,87000+(N-29)*45\\,(N-3)*3000+3000))'",
              "-fps_mode", "passthrough", "-enc_time_base:v", "1/90000", "-c:v", "libx264", "-g", "30", "-bf", "2",
              "-c:a", "aac", "-video_track_timescale", "90000", path.string()},
             "burst clip");
}

}  // namespace veltrane::test
