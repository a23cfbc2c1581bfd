/*
 * Builds unusual inputs for the analysis tests, each by its own route: a media copy with a hook on
 * its streams, an ffmpeg command line, plain text written as bytes, and a POSIX named pipe. The
 * functions share no state and can be called in any order. The ffmpeg and pipe routes turn a
 * failure into std::runtime_error, so a test does not go on with a source that was not made.
 */
#include "tests/media/probe/analysis_fixtures.h"

#include <sys/stat.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/media_copy.h"
#include "tests/support/test_process.h"

namespace veltrane::test {

void copy_with_stream_changes(const std::filesystem::path& source, const std::filesystem::path& output,
                              const std::function<void(AVStream& output_stream)>& adjust) {
  MediaCopyChanges changes;
  changes.stream = adjust;
  copy_media_file(source, output, changes);
}

void make_tagged_pcm_clip(const std::filesystem::path& output) {
  std::vector<std::string> command = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=0.2"};
  for (int i = 0; i < 6; ++i) command.insert(command.end(), {"-map", "0"});
  // Where two codec options match a track, ffmpeg takes the later one, so the general codec has to
  // come before the one for track 4.
  command.insert(command.end(), {"-c:a", "pcm_s24le", "-c:a:4", "pcm_s16le"});
  const char* key = "VELTRANE_BITSTREAM_AUDIO_ORIGIN=";
  // Track 3 has no entry here and so stays untagged.
  for (const auto& [stream, value] : std::vector<std::pair<std::string, std::string>>{
           {"0", "dolby_e"}, {"1", "s302m"}, {"2", "Dolby_E"}, {"4", "s302m"}, {"5", "other"}}) {
    command.insert(command.end(), {"-metadata:s:a:" + stream, key + value});
  }
  command.push_back(output.string());
  const ProgramRun run = run_program(command);
  if (run.exit_code != 0) throw std::runtime_error("make_tagged_pcm_clip: " + run.err);
}

void make_streamless_file(const std::filesystem::path& output) {
  const std::string text =
      ";FFMETADATA1\ntitle=no streams\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=only\n";
  write_file_bytes(output, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::filesystem::path make_fifo(const ScratchFolder& folder, const std::string& name) {
  const std::filesystem::path path = folder / name;
  if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("make_fifo: " + path.string());
  return path;
}

}  // namespace veltrane::test
