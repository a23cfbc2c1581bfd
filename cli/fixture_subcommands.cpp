#include "cli/fixture_subcommands.h"

#include <string>

#include "cli/boundary_format_fixture.h"
#include "cli/checked_integer.h"
#include "cli/dolby_e_fixture.h"
#include "cli/exit_rules.h"
#include "cli/hevc_extract.h"
#include "cli/main10_test_mkv.h"
#include "cli/mkv_fixtures.h"
#include "core/json_text.h"

namespace veltrane::cli {

namespace {

std::string status_word(int result) { return result == 0 ? "\"PASSED\"" : "\"FAILED\""; }

int exit_for(int result) { return result == 0 ? 0 : 5; }

}  // namespace

int run_make_performance_fixture(const Arguments& args) {
  const std::string& output = args[3];
  const int width = checked_integer<int>(args[5], "--width", 16, 16384);
  const int height = checked_integer<int>(args[7], "--height", 16, 16384);
  const int frames = checked_integer<int>(args[9], "--frames", 1, 1000000);
  const int result = write_main10_test_mkv(output, width, height, frames, false);
  std::string line = "{\"schema\":\"performance-fixture-v1\",\"status\":" + status_word(result) + ",\"result\":";
  core::append_json_integer(line, result);
  line += ",\"width\":";
  core::append_json_integer(line, width);
  line += ",\"height\":";
  core::append_json_integer(line, height);
  line += ",\"frames\":";
  core::append_json_integer(line, frames);
  line += '}';
  print_line(line);
  return exit_for(result);
}

int run_make_ad_fixture(const Arguments& args) {
  // Small, short and with the brightness step that commercial detection looks for.
  const int result = write_main10_test_mkv(args[3], 160, 90, 60, true);
  print_line("{\"schema\":\"ad-fixture-v1\",\"status\":" + status_word(result) + "}");
  return exit_for(result);
}

int run_make_boundary_fixture(const Arguments& args) {
  std::string codec = "hevc";
  std::string pixel_format = "yuv420p10le";
  std::string transfer = "bt709";
  bool captions = false;
  for (std::size_t k = 4; k + 1 < args.size(); k += 2) {
    const std::string& value = args[k + 1];
    if (args[k] == "--codec") {
      codec = value;
    } else if (args[k] == "--pixel-format") {
      pixel_format = value;
    } else if (args[k] == "--transfer") {
      transfer = value;
    } else if (args[k] == "--captions") {
      captions = value == "yes" || value == "true" || value == "1";
    } else {
      return 2;
    }
  }
  const int result = write_boundary_format_fixture(args[3], codec, pixel_format, transfer, captions, 8);
  print_line(boundary_format_fixture_report(result, codec, pixel_format, transfer, captions));
  return exit_for(result);
}

int run_make_dolby_e_fixture(const Arguments& args) {
  return print_with_passed_rule(make_dolby_e_s337m_fixture(args[3], 5));
}

int run_make_multitrack_fixture(const Arguments& args) {
  return print_with_error_rule(make_mkv_multitrack_fixture(args[3], args[5]));
}

int run_make_dvd_subtitle_fixture(const Arguments& args) {
  return print_with_passed_or_4_rule(make_mkv_dvd_subtitle_fixture(args[3], args[5]));
}

int run_extract_hevc(const Arguments& args) {
  const HevcExtraction extracted = extract_hevc_annex_b(args[3], args[5]);
  std::string line = "{\"schema\":\"hevc-extract-v1\",\"status\":" + status_word(extracted.published ? 0 : 1);
  if (!extracted.error.empty()) line += ",\"error\":" + core::json_quote(extracted.error);
  print_line(line + "}");
  return extracted.published ? 0 : 5;
}

}  // namespace veltrane::cli
