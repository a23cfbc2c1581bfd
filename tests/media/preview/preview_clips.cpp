/*
 * Encodes seven small clips into one scratch folder and remembers what the FFmpeg tools report
 * about each, so that the tests compare against a decode made outside the code they check.
 * Everything hangs on function-local statics: the first call does the work and later calls return
 * the same object. Asking for the clips asks for the folder, which in turn points the index cache
 * into it. Timestamps and digests are gathered per clip when first wanted and kept under the
 * clip's name, so names must stay unique.
 */
#include "tests/media/preview/preview_clips.h"

#include <cstdlib>
#include <map>

extern "C" {
#include <libavutil/md5.h>
}

#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

namespace veltrane::test {

namespace {

ScratchFolder& scratch_folder() {
  static ScratchFolder folder;
  return folder;
}

std::vector<PreviewClip> make_clips() {
  struct Recipe {
    const char* name;
    VideoCodec codec;
    bool closed_gop;
  };
  const Recipe recipes[] = {
      {"h264.mkv", VideoCodec::h264, true},  {"h264.mp4", VideoCodec::h264, true},
      {"hevc-open.mkv", VideoCodec::hevc, false}, {"h264.ts", VideoCodec::h264, true},
      {"hevc.ts", VideoCodec::hevc, true},   {"mpeg2.ts", VideoCodec::mpeg2, true},
      {"raw.hevc", VideoCodec::hevc, true},
  };
  std::vector<PreviewClip> clips;
  for (const Recipe& recipe : recipes) {
    ClipOptions options;
    options.video = recipe.codec;
    options.frames = preview_clip_frames;
    options.gop = 12;
    options.b_frames = 2;
    options.closed_gop = recipe.closed_gop;
    const std::filesystem::path path = preview_scratch() / recipe.name;
    make_test_clip(path, options);
    // Only the raw stream ends in ".hevc", so it alone is marked untimed.
    clips.push_back({recipe.name, path, path.extension() != ".hevc"});
  }
  return clips;
}

}  // namespace

const std::filesystem::path& preview_scratch() {
  // Initializing this static runs the lambda once, before the path is first returned.
  static const bool cache_set = [] {
    // The decoded frame index caches itself under LOCALAPPDATA.
    ::setenv("LOCALAPPDATA", (scratch_folder().path() / "appdata").c_str(), 1);
    return true;
  }();
  (void)cache_set;
  return scratch_folder().path();
}

const std::vector<PreviewClip>& preview_clips() {
  static const std::vector<PreviewClip> clips = make_clips();
  return clips;
}

const std::vector<std::int64_t>& clip_frame_pts(const PreviewClip& clip) {
  static std::map<std::string, std::vector<std::int64_t>> known;
  auto found = known.find(clip.name);
  // Map nodes do not move, so references returned earlier survive later insertions.
  if (found == known.end()) found = known.emplace(clip.name, probe_sorted_video_values(clip.path, "frame=pts")).first;
  return found->second;
}

const std::vector<std::string>& clip_frame_md5(const PreviewClip& clip) {
  static std::map<std::string, std::vector<std::string>> known;
  auto found = known.find(clip.name);
  if (found == known.end()) {
    std::vector<std::string> hashes = decoded_frame_hashes(clip.path, "0:v:0");
    // Drops the leading blanks of each hash field, which would otherwise break string comparison
    // with md5_of.
    for (std::string& hash : hashes) hash.erase(0, hash.find_first_not_of(' '));
    found = known.emplace(clip.name, std::move(hashes)).first;
  }
  return found->second;
}

std::string md5_of(const std::vector<std::uint8_t>& bytes) {
  std::uint8_t digest[16];
  av_md5_sum(digest, bytes.data(), static_cast<int>(bytes.size()));
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : digest) {
    // High nibble first: 0xaf gives "af".
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 15]);
  }
  return text;
}

}  // namespace veltrane::test
