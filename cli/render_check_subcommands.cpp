#include "cli/render_check_subcommands.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/exit_rules.h"
#include "core/json_text.h"
#include "core/source_identity.h"
#include "platform/files.h"

namespace veltrane::cli {

namespace {

// Saved plans and reports are small; a named pipe, a device or a huge file
// named by mistake must neither block the tool nor fill its memory.
constexpr std::uint64_t text_file_limit = std::uint64_t{256} << 20;

std::optional<std::string> read_text_file(const std::string& path) {
  return platform::read_regular_file(path, text_file_limit);
}

constexpr std::string_view source_uuid_key = "\"source_uuid\":\"";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool passed(std::string_view text) { return contains(text, "\"status\":\"PASSED\""); }

// The texts are read by plain search, not parsed: what follows the first
// `key`, up to the next quote or to the end when none follows; none without the key.
std::optional<std::string_view> text_after_key(std::string_view text, std::string_view key) {
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(at + key.size());
  return rest.substr(0, rest.find('"'));
}

// A plan's uuid; empty when the key is missing or its value is not closed.
std::string_view plan_source_uuid(std::string_view plan) {
  const std::optional<std::string_view> uuid = text_after_key(plan, source_uuid_key);
  if (!uuid || uuid->data() + uuid->size() == plan.data() + plan.size()) return {};
  return *uuid;
}

struct RenderCompletion {
  bool audio_ready = false;
  bool source_bound = false;
  bool output_bound = false;
  bool tracks_validated = false;
};

std::string completion_line(const RenderCompletion& completion) {
  const bool complete = completion.audio_ready && completion.tracks_validated;
  std::string line = "{\"schema\":\"render-completion-v1\",\"status\":\"";
  line += complete ? "PASSED" : "FAILED VALIDATION";
  line += "\",\"audio_ready\":";
  core::append_json_bool(line, completion.audio_ready);
  line += ",\"source_bound\":";
  core::append_json_bool(line, completion.source_bound);
  line += ",\"output_bound\":";
  core::append_json_bool(line, completion.output_bound);
  line += ",\"tracks_validated\":";
  core::append_json_bool(line, completion.tracks_validated);
  line += '}';
  return line;
}

}  // namespace

int run_validate_plan(const Arguments& args) {
  try {
    const core::SourceIdentity identity = core::SourceIdentity::from_file(args[3]);
    const std::optional<std::string> plan = read_text_file(args[5]);
    if (!plan) return 2;
    if (plan_source_uuid(*plan) != identity.source_uuid) {
      print_error_line("plan source identity mismatch");
      return 5;
    }
    print_line("plan valid for " + identity.source_uuid);
    return 0;
  } catch (const std::exception& error) {
    print_error_line(std::string("plan validation failed: ") + error.what());
    return 4;
  }
}

// Three shapes: the report and the track validation (6 arguments), then the
// audio validation (8), then the rendered output (10). Each adds what binds
// the texts to one source and one output.
int run_validate_render_report(const Arguments& args) {
  const bool with_audio = args.size() >= 8;
  const std::optional<std::string> report = read_text_file(args[3]);
  const std::optional<std::string> validation = read_text_file(args[5]);
  const std::optional<std::string> audio = with_audio ? read_text_file(args[7]) : std::optional<std::string>("");
  if (!report || !validation || !audio) return 2;

  RenderCompletion completion;
  completion.tracks_validated = passed(*validation);
  if (!with_audio) {
    completion.audio_ready = contains(*report, "\"audio_ready\":true");
    return print_with_passed_rule(completion_line(completion));
  }

  const std::optional<std::string_view> report_source = text_after_key(*report, source_uuid_key);
  const std::optional<std::string_view> audio_source = text_after_key(*audio, source_uuid_key);
  completion.source_bound = report_source && audio_source && *report_source == *audio_source;
  if (args.size() == 8) {
    completion.audio_ready = completion.source_bound && ((contains(*report, "\"audio_operations\":") && passed(*audio)) ||
                                                         contains(*report, "\"audio_ready\":true"));
  } else {
    const core::SourceIdentity output = core::SourceIdentity::from_file(args[9]);
    const std::optional<std::string_view> output_uuid = text_after_key(*validation, "\"output_uuid\":\"");
    completion.output_bound = output_uuid && *output_uuid == output.source_uuid;
    completion.audio_ready = completion.source_bound && completion.output_bound && passed(*audio);
  }
  return print_with_passed_rule(completion_line(completion));
}

}  // namespace veltrane::cli
