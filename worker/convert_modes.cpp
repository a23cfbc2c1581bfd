/*
 * Runs the container modes: each reads its options by name, hands the work to a media::convert
 * function and turns the returned report into output and an exit code. Multiplexing and metadata
 * editing print a started line before the work and a completed line after it, while title creation
 * and plain remuxing give out their report at the end. The checks that return exit_invalid_request
 * stand ahead of the started line, so a refused request leaves standard output empty.
 */
#include "worker/convert_modes.h"

#include <cstdio>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/strict_numbers.h"
#include "media/convert/elementary_multiplex.h"
#include "media/convert/remux_media_container.h"
#include "media/convert/title_card.h"
#include "worker/completion_fields.h"
#include "worker/dispatch.h"
#include "worker/mode_output.h"

namespace veltrane::worker {
namespace {

// Walks from bar to bar. In "a||b" the bars at 1 and 2 delimit "a" (0 to 1), an empty piece (2 to
// 2, dropped) and "b" (3 to 4).
std::vector<std::string> split_input_list(const std::string& value) {
  std::vector<std::string> inputs;
  std::size_t start = 0;
  // start may equal the size after a trailing bar or for an empty value: find then returns npos,
  // nothing is added and the loop breaks.
  while (start <= value.size()) {
    const std::size_t bar = value.find('|', start);
    const std::size_t end = bar == std::string::npos ? value.size() : bar;
    if (end > start) inputs.push_back(value.substr(start, end - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return inputs;
}

}  // namespace

void print_started_line(const char* schema) {
  std::fputs(schema, stdout);
  std::fputs("\"started\"}\n", stdout);
  // Standard output may be buffered when it is a pipe; the flush lets a reader see the start
  // before the long work begins.
  std::fflush(stdout);
}

int print_completed_line(const char* schema, const std::string& output, bool passed, const std::string& report,
                         const LineCause& cause) {
  std::string line = schema;
  line += "\"completed\",\"status\":\"";
  line += passed ? "PASSED" : "FAILED VALIDATION";
  // The quote closes the status string, so cause_members has to bring its own leading comma; an
  // empty result leaves the status alone.
  line += '"' + cause_members(cause);
  line += ",\"report\":" + report;
  line += export_completion_fields(passed, core::normalized_file_path(output), nullptr);
  line += "}";
  return print_mode_text(line, passed);
}

int run_multiplex(const ModeOptions& options) {
  const std::vector<std::string> inputs = split_input_list(options.text("--inputs"));
  // Counted after empty pieces are dropped, so "a|" is one input and is refused.
  if (inputs.size() < 2) return exit_invalid_request;
  const std::string& output = options.text("--output");
  return print_started_and_completed("{\"schema\":\"worker-elementary-multiplex-v1\",\"event\":", output, [&] {
    return media::convert::multiplex_elementary_streams(inputs, output, media::convert::MpegTsMuxOptions{});
  });
}

int run_create_title(const ModeOptions& options) {
  // The order the numbers are parsed in decides which one a message names.
  const double fade_out = core::checked_double(options.text("--fade-out"));
  const double fade_in = core::checked_double(options.text("--fade-in"));
  const double duration = core::checked_double(options.text("--duration"));
  const int height = core::checked_int(options.text("--height"));
  const int width = core::checked_int(options.text("--width"));
  const media::convert::TitleMediaReport report = media::convert::create_title_media(
      options.path("--reference"), options.path("--bgra"), width, height, options.path("--output"), duration, fade_in,
      fade_out, options.text("--description"));
  return print_mode_text(to_json(report), report.passed());
}

int run_remux_media(const ModeOptions& options) {
  const std::string& output = options.text("--output");
  // run_worker sets verify_completed_output before it calls a handler, so the value read here
  // already reflects the command line.
  const media::convert::ContainerRemuxReport report =
      media::convert::remux_media_container(options.text("--input"), output, media::convert::MpegTsMuxOptions{}, {}, {},
                                            nullptr, false, verify_completed_output, nullptr);
  return publish_joiner_delivery_report(to_json(report), report.passed(), core::normalized_file_path(output));
}

int run_edit_metadata(const ModeOptions& options) {
  media::convert::MetadataPairs pairs;
  // Every triple is checked before the work starts; the pairs keep their command-line order,
  // repeated keys included.
  for (const ModeOptions::Triple& triple : options.triples()) {
    if (triple.name != "--metadata" || triple.key.empty()) return exit_invalid_request;
    pairs.emplace_back(triple.key, triple.value);
  }
  const std::string& output = options.text("--output");
  return print_started_and_completed("{\"schema\":\"worker-metadata-edit-v1\",\"event\":", output, [&] {
    return media::convert::remux_media_container(options.text("--input"), output, media::convert::MpegTsMuxOptions{},
                                                 pairs, {}, nullptr, false, true, nullptr);
  });
}

}  // namespace veltrane::worker
