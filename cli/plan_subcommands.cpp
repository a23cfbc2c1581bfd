#include "cli/plan_subcommands.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/checked_integer.h"
#include "cli/render_report.h"
#include "core/source_identity.h"
#include "project/source/source_project.h"
#include "project/render_plan.h"

namespace veltrane::cli {

namespace {

using PrintPlan = void (*)(const project::RenderPlan& plan);

// The plan of the one-segment project the options describe. A first frame not
// below the end frame is no error: the project is invalid and its plan empty.
project::RenderPlan plan_from_options(const Arguments& args, project::source::SourceAudio audio) {
  const std::filesystem::path input = args[3];
  const core::SourceIdentity identity = core::SourceIdentity::from_file(input);
  const auto first_frame = checked_integer<std::uint64_t>(args[5], "--first-frame");
  const auto end_frame = checked_integer<std::uint64_t>(args[7], "--end-frame");
  return project::RenderPlan::from_project(
      project::source::one_segment_project(identity, input, audio, first_frame, end_frame));
}

// The plan's own verdicts live in the printed text; only a failure to make it exits 4.
int run_plan_subcommand(const Arguments& args, project::source::SourceAudio audio, std::string_view failure,
                        PrintPlan print) {
  try {
    print(plan_from_options(args, audio));
    return 0;
  } catch (const std::exception& error) {
    print_error_line(std::string(failure) + error.what());
    return 4;
  }
}

void print_plan_json(const project::RenderPlan& plan) {
  print_line(plan.to_json(project::source::plan_dependency_versions()));
}

// The explanation ends each of its lines itself.
void print_plan_text(const project::RenderPlan& plan) {
  const std::string text = plan.explain_text();
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void print_plan_report(const project::RenderPlan& plan) { print_line(RenderReport::from_plan(plan).to_json()); }

}  // namespace

int run_render_plan(const Arguments& args) {
  return run_plan_subcommand(args, project::source::SourceAudio::primary_track,
                             "render plan failed: ", print_plan_json);
}

int run_explain_plan(const Arguments& args) {
  return run_plan_subcommand(args, project::source::SourceAudio::primary_track,
                             "plan explanation failed: ", print_plan_text);
}

// The report's source carries no audio stream, so its audio shows blocked; the
// completion check takes audio readiness from an audio validation instead.
int run_render_report(const Arguments& args) {
  return run_plan_subcommand(args, project::source::SourceAudio::none, "render report failed: ", print_plan_report);
}

}  // namespace veltrane::cli
