#include "media/export/delivered_picture_audit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/export/delivered_picture_audit_report.h"
#include "tests/media/export/timeline_test_support.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_process.h"

namespace fs = std::filesystem;
using namespace veltrane;
using namespace veltrane::test;

namespace {

class DeliveredPictureAudit : public TimelineTest {};

// Twelve source pictures written again losslessly through a filter, as the
// delivered file: the pictures the filter leaves alone are bit-exact copies.
// A copied picture out of place or changed fails with its output index; a
// re-encoded picture that is another source picture fails too.
TEST_F(DeliveredPictureAudit, FailsOnAMisplacedOrChangedPicture) {
  const fs::path source = folder_ / "source.mkv";
  ClipOptions options;
  options.frames = 12;
  options.gop = 12;
  make_test_clip(source, options);
  const std::vector<media::exporting::FrameRange> all = {{0, 12}};
  struct Case {
    const char* name;
    const char* filter;
    std::vector<media::exporting::FrameRange> copied;
    bool passed;
    std::uint64_t pictures;
    std::uint64_t copied_mismatches;
    std::uint64_t misplaced;
    std::uint64_t first_failed;
  };
  const Case cases[] = {
      {"in order", "null", all, true, 12, 0, 0, 0},
      {"two copied pictures swapped", "shuffleframes=0 1 2 4 3 5 6 7 8 9 10 11", all, false, 12, 2, 0, 3},
      {"re-encoded pictures swapped", "shuffleframes=0 1 2 4 3 5 6 7 8 9 10 11", {{0, 2}}, false, 12, 0, 2, 3},
      {"a copied picture changed", "drawbox=x=0:y=0:w=8:h=8:color=red:t=fill:enable='eq(n,5)'", all, false, 12, 1,
       0, 5},
      {"a picture missing", "select='not(eq(n,7))'", all, false, 11, 4, 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path delivered = folder_ / "delivered.mkv";
    const ProgramRun made = run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source.string(), "-vf",
                                         c.filter, "-c:v", "ffv1", delivered.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const media::exporting::DeliveredPictureAudit audit =
        media::exporting::audit_delivered_pictures(source, -1, delivered, all, c.copied);
    EXPECT_EQ(audit.passed, c.passed) << to_json(audit);
    EXPECT_EQ(audit.error, "");
    EXPECT_EQ(audit.expected_pictures, 12U);
    EXPECT_EQ(audit.pictures, c.pictures);
    EXPECT_EQ(audit.copied_mismatches, c.copied_mismatches);
    EXPECT_EQ(audit.misplaced_pictures, c.misplaced);
    EXPECT_EQ(audit.decode_time_regressions, 0U);
    if (c.passed) {
      EXPECT_FALSE(audit.first_failed_picture.has_value());
    } else {
      EXPECT_EQ(audit.first_failed_picture, c.first_failed);
    }
  }
}

}  // namespace
