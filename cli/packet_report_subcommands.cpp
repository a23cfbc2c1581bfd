/*
 * Turns the option words of two audio commands into numbers, hands them to the media probe's
 * packet functions and prints the report text that comes back.
 */
#include "cli/packet_report_subcommands.h"

#include <cstdint>
#include <optional>
#include <string>

#include "cli/checked_integer.h"
#include "cli/exit_rules.h"
#include "media/probe/packet_reports.h"

namespace veltrane::cli {

int run_audio_timing(const Arguments& args) {
  const std::optional<std::string> limit = last_option_value(args, 4, "--max-packets");
  const std::uint64_t max_packets = limit ? checked_integer<std::uint64_t>(*limit, "--max-packets") : 8;
  return print_with_error_rule(media::probe::probe_audio_timing(args[3], max_packets));
}

int run_audio_select(const Arguments& args) {
  const auto end = checked_integer<std::int64_t>(args[7], args[6]);
  const auto start = checked_integer<std::int64_t>(args[5], args[4]);
  // The report is made before the window is checked, so an empty window such as 100 to 100 still
  // prints its line and then exits with 2.
  const std::string report = media::probe::select_audio_packets(args[3], start, end);
  // An empty or reversed window is a malformed request, not a failed read.
  if (end <= start) {
    print_line(report);
    return 2;
  }
  return print_with_error_rule(report);
}

}  // namespace veltrane::cli
