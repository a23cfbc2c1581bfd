// How often the whole-file and selected-stream exports open their source by
// name: the teletext check and both staged inputs look at one open with its
// stream information, so an export into any container opens the source once
// more than its Matroska copy does. This program replaces the C library's open
// calls with counting ones (FFmpeg's opens as well as the engine's), so it
// holds no other test.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/loose_json_readers.h"
#include "media/convert/container_export.h"
#include "media/copy/mkv_export.h"
#include "tests/support/counted_opens.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using namespace veltrane;

namespace {

// The opens of `source` while `run` runs, and its report's status.
std::pair<int, std::string> counted(const fs::path& source, const std::function<std::string()>& run) {
  const std::string name = source.string();
  test::count_opens_of(name.c_str());
  test::take_counted_opens();
  const std::string report = run();
  const int opens = test::take_counted_opens();
  test::count_opens_of(nullptr);
  return {opens, core::json_string(report, "status")};
}

TEST(ContainerExportOpens, OneOpenBeyondTheMatroskaCopy) {
  test::ScratchFolder folder;
  test::ClipOptions options;
  options.audio = {test::AudioTrack{}};
  const fs::path source = folder / "source.mkv";
  test::make_test_clip(source, options);
  const std::vector<std::uint64_t> video_only{0};

  const auto [copy_opens, copy_status] =
      counted(source, [&] { return media::copy::export_mkv(source.string(), (folder / "copy.mkv").string()); });
  ASSERT_EQ(copy_status, "PASSED");
  const auto [selected_copy_opens, selected_copy_status] = counted(source, [&] {
    return media::copy::export_mkv_selected_streams(source.string(), (folder / "selected.mkv").string(), video_only);
  });
  ASSERT_EQ(selected_copy_status, "PASSED");

  struct Case {
    const char* output;
    const std::vector<std::uint64_t>* selection;  // null: export_media
  };
  for (const Case& c : {Case{"out.mp4", nullptr}, Case{"out.ts", nullptr}, Case{"video.mp4", &video_only}}) {
    SCOPED_TRACE(c.output);
    const std::string output = (folder / c.output).string();
    const auto [opens, status] = counted(source, [&] {
      return c.selection == nullptr ? to_json(media::convert::export_media(source.string(), output, {}, true))
                                    : to_json(media::convert::export_media_selected_streams(source.string(), output,
                                                                                            *c.selection, {}, true));
    });
    EXPECT_EQ(status, "PASSED");
    EXPECT_EQ(opens, (c.selection == nullptr ? copy_opens : selected_copy_opens) + 1);
  }
}

}  // namespace
