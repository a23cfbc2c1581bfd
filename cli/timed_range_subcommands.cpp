/*
 * Turns the arguments of the frame range commands into calls on the range services and their
 * results into exit codes. Paths come from args[3] and args[5] and both bounds from one checked
 * helper, so the option order fixed in the subcommand table must hold.
 */
#include "cli/timed_range_subcommands.h"

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "cli/checked_integer.h"
#include "cli/exit_rules.h"
#include "media/range/range_export.h"
#include "media/range/timed_range_copy.h"

namespace veltrane::cli {
namespace {

int copy_range(const Arguments& args) {
  const auto range = checked_bounds_at_7_and_9<std::uint64_t>(args);
  return print_with_error_rule(
      media::range::copy_mkv_timed_range(args[3], args[5], range.first, range.end, {}, {}, false, false));
}

}  // namespace

int run_copy_mkv_timed_range(const Arguments& args) { return copy_range(args); }

// A std::exception from the bounds check or the copy ends here as an error line and exit code 4,
// while run_copy_mkv_timed_range lets it pass to its caller.
int run_copy_mkv_range(const Arguments& args) {
  try {
    return copy_range(args);
  } catch (const std::exception& error) {
    print_error_line(std::string("copy range failed: ") + error.what());
    return 4;
  }
}

int run_validate_mkv_timed_range(const Arguments& args) {
  const auto range = checked_bounds_at_7_and_9<std::uint64_t>(args);
  return print_with_passed_rule(
      media::range::validate_mkv_timed_range(args[3], args[5], range.first, range.end, {}, {}, false, false));
}

int run_export_range_mkv(const Arguments& args) {
  const auto range = checked_bounds_at_7_and_9<std::uint64_t>(args);
  if (const auto refusal = media::range::empty_frame_range_refusal(range.first, range.end))
    throw std::invalid_argument(*refusal);
  return print_with_passed_rule(to_json(media::range::export_mkv_range(
      {.source = args[3], .output = args[5], .first_frame = range.first, .end_frame = range.end})));
}

}  // namespace veltrane::cli
