// The exact texts of the frame-index and navigation modes and of the four index
// caches for a few small clips, compared byte for byte with recorded copies.
// The parts that differ from run to run are replaced first: the source uuid
// (it holds the file's path and time), the source identity and checksum of a
// cache envelope, and measured durations. Run with VELTRANE_UPDATE_GOLDEN=1 to
// record the copies again.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "core/source_identity.h"
#include "tests/support/test_clips.h"
#include "tests/worker/worker_test_support.h"

namespace veltrane::worker {
namespace {

namespace fs = std::filesystem;
using test::run_worker;

struct GoldenClip {
  const char* name;
  test::VideoCodec codec;
  bool closed_gop;
  int b_frames;
};

void PrintTo(const GoldenClip& clip, std::ostream* out) { *out << clip.name; }

const GoldenClip clips[] = {
    {"h264-bframes.mkv", test::VideoCodec::h264, true, 2},  {"h264-bframes.mp4", test::VideoCodec::h264, true, 2},
    {"h264-bframes.ts", test::VideoCodec::h264, true, 2},   {"hevc-open-gop.mkv", test::VideoCodec::hevc, false, 2},
    {"mpeg2.ts", test::VideoCodec::mpeg2, true, 2},         {"av1.mp4", test::VideoCodec::av1, true, 0},
};

const char* const cache_suffixes[] = {"-video-0.json", "-video-0-pts-v2.json", "-video-0-navigation-software-v1.json",
                                      "-video-0-navigation-auto-v1.json"};

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Replaces every value of `"key":` up to the first of `stops` with `mask`.
void mask_values(std::string& text, const std::string& key, const char* stops, const std::string& mask) {
  const std::string pattern = "\"" + key + "\":";
  for (std::size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1)) {
    const std::size_t begin = at + pattern.size();
    const std::size_t end = text.find_first_of(stops, begin);
    if (end == std::string::npos) break;
    text.replace(begin, end - begin, mask);
  }
}

std::string masked(std::string text, const std::string& uuid) {
  replace_all(text, uuid, "SOURCE-UUID");
  for (const char* key : {"timing_nanoseconds", "sample_software_seconds", "sample_hardware_seconds"})
    mask_values(text, key, ",}", "MEASURED");
  // A cache envelope: the identity object ends at the first closing brace.
  mask_values(text, "source_identity", "}", "{IDENTITY");
  mask_values(text, "payload_hash", "}", "\"HASH\"");
  return text;
}

class GoldenTexts : public ::testing::TestWithParam<GoldenClip> {
 protected:
  void SetUp() override { ::setenv("LOCALAPPDATA", cache_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("LOCALAPPDATA"); }

  void run(const std::string& label, const std::vector<std::string>& arguments) {
    const auto result = run_worker(arguments);
    record_ += "=== " + label + " (exit " + std::to_string(result.exit_code) + ")\n" + result.out;
  }

  void record_caches(const fs::path& folder, const std::string& uuid) {
    for (const char* suffix : cache_suffixes) {
      const fs::path file = folder / (uuid + suffix);
      record_ += std::string("=== cache ") + suffix + "\n";
      record_ += fs::exists(file) ? test::read_file(file) : std::string("(none)\n");
    }
  }

  test::ScratchFolder clips_;
  test::ScratchFolder cache_;
  std::string record_;
};

TEST_P(GoldenTexts, ModesAndCachesMatchTheRecordedTexts) {
  const GoldenClip& clip = GetParam();
  test::ClipOptions options;
  options.video = clip.codec;
  options.frames = 30;
  options.gop = 12;
  options.closed_gop = clip.closed_gop;
  options.b_frames = clip.b_frames;
  const fs::path source = clips_.path() / clip.name;
  test::make_test_clip(source, options);
  const std::string input = source.string();
  const std::string uuid = core::SourceIdentity::from_file(source).source_uuid;
  const fs::path folder = cache_.path() / "Veltranium" / "indexes";

  run("--navigation-info software", {"--navigation-info", "--input", input, "--index-decoder", "software"});
  run("--navigation-info auto", {"--navigation-info", "--input", input});
  run("--source-info", {"--source-info", "--input", input});
  run("--intra-navigation", {"--intra-navigation", "--input", input});
  run("--index-sample 24", {"--index-sample", "--input", input, "--frames", "24", "--index-decoder", "software"});
  record_caches(folder, uuid);
  // With the navigation caches gone, navigation comes from the decoded index cache.
  fs::remove(folder / (uuid + cache_suffixes[2]));
  fs::remove(folder / (uuid + cache_suffixes[3]));
  run("--navigation-info software from the decoded index",
      {"--navigation-info", "--input", input, "--index-decoder", "software"});

  const std::string actual = masked(record_, uuid);
  const fs::path golden = fs::path(VELTRANE_GOLDEN_DIR) / (std::string(clip.name) + ".txt");
  if (std::getenv("VELTRANE_UPDATE_GOLDEN") != nullptr) test::write_file_bytes(golden, {actual.begin(), actual.end()});
  EXPECT_EQ(actual, test::read_file(golden)) << golden;
}

INSTANTIATE_TEST_SUITE_P(Clips, GoldenTexts, ::testing::ValuesIn(clips), [](const auto& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (c == '-' || c == '.') c = '_';
  return name;
});

}  // namespace
}  // namespace veltrane::worker
