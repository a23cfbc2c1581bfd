#include "cli/join_subcommands.h"

#include <cstdint>
#include <string>

#include "cli/checked_integer.h"
#include "cli/exit_rules.h"
#include "media/boundary/join_validation.h"
#include "media/boundary/segment_join.h"

namespace veltrane::cli {

// --copied P1 --replacement P2 --output O --copied-first-frame F --replacement-first-frame E
int run_join_mkv(const Arguments& args) {
  // The replacement's frame is parsed first: it decides the message when both are malformed.
  const auto replacement_first = checked_integer<std::uint64_t>(args[11], "--replacement-first-frame");
  const auto copied_first = checked_integer<std::uint64_t>(args[9], "--copied-first-frame");
  // The output track takes the second segment's parameters; no source timing.
  return print_with_error_rule(
      media::boundary::join_mkv_video_segments(args[3], args[5], args[7], copied_first, replacement_first, false, {}));
}

// --copied P1 --replacement P2 --output O --expected-frames N
int run_validate_join(const Arguments& args) {
  const auto expected = checked_integer<std::uint64_t>(args[9], "--expected-frames");
  return print_with_passed_rule(media::boundary::validate_mkv_join(args[3], args[5], args[7], expected));
}

}  // namespace veltrane::cli
