/*
 * Runs an edit export for a network destination and decides where its intermediates go. The
 * destination is checked first, then facts about local storage are gathered and turned into a
 * route by a function that touches no file itself. On the workspace route a copy of the request is
 * pointed at a local output and a staging file, the ordinary export runs on it, and the staging
 * file replaces the destination only after the export has passed and the source is found
 * unchanged. Each outcome after the workspace object exists passes through the cleanup, whose
 * result is added to the report.
 */
#include "media/export/network_export.h"

#include <unistd.h>

#include <chrono>
#include <system_error>

#include "core/json_text.h"
#include "core/paths.h"
#include "media/convert/output_container.h"
#include "media/export/edit_export_report.h"
#include "media/index/source_session.h"
#include "media/transcode/transform_options.h"
#include "media/workspace/export_workspace.h"

namespace veltrane::media::exporting {

namespace {

// Both texts serve twice, as the progress message and as the detail in the report.
// LocalStorageChoice keeps only a pointer to them, so they must outlive it.
constexpr const char* unavailable_storage = "Local temporary storage unavailable; using destination intermediates";
constexpr const char* insufficient_space = "Insufficient local temporary space; using destination intermediates";

// Six times this plus 512 MiB still fits in 64 bits.
constexpr std::uint64_t largest_countable_source = 3074457345528780117ULL;
constexpr std::uint64_t workspace_reserve = 536870912ULL;

// `member` (",\"key\":value") inserted before the report's closing brace; a
// report that does not end in one is left as it is.
std::string insert_member(std::string report, std::string_view member) {
  // A pure text edit: {"a":1} with the member ,"b":2 becomes {"a":1,"b":2}. Since the member
  // brings its own leading comma, the object must already hold something.
  if (report.empty() || report.back() != '}') return report;
  report.pop_back();
  report += member;
  report += '}';
  return report;
}

// Only `detail` is escaped; `policy` goes in as it is and must be plain text without quotes or
// backslashes.
std::string workspace_report(std::string report, const char* policy, const char* detail) {
  return insert_member(std::move(report), std::string(",\"workspace_report\":{\"policy\":\"") + policy +
                                              "\",\"detail\":\"" + core::json_escape(detail) + "\"}");
}

// The export's outcome with `report` as its text.
core::StepOutcome with_report(core::StepOutcome outcome, std::string report) {
  outcome.report = std::move(report);
  return outcome;
}

// Cleans the workspace up whatever the report says, then adds what it did.
core::StepOutcome append_cleanup_report(workspace::ExportWorkspace& workspace, core::StepOutcome outcome) {
  // The cleanup's text is inserted unquoted as a JSON value, so it has to be valid JSON itself.
  const std::string cleanup = workspace.cleanup();
  std::string report = insert_member(std::move(outcome.report), ",\"cleanup_report\":" + cleanup);
  return with_report(std::move(outcome), std::move(report));
}

core::StepOutcome export_with_destination_intermediates(const EditExportCall& request, const char* reason) {
  if (request.progress) request.progress(reason, 0, 0, 0);
  core::StepOutcome exported = export_mkv_edits_impl(request);
  // The report is taken out in a statement of its own. Within one call, the order of moving
  // `exported` and moving its report would be unspecified, and the text could be lost.
  std::string report = workspace_report(std::move(exported.report), "destination-fallback", reason);
  return with_report(std::move(exported), std::move(report));
}

std::uint64_t milliseconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  // Integer division drops the fraction: 1999999 ns count as 1 ms.
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return static_cast<std::uint64_t>(nanoseconds / 1000000);
}

// A lookup that fails leaves its field empty instead of ending the export; choose_local_storage
// decides what each gap means.
LocalStorageFacts local_storage_facts(const EditExportCall& request) {
  LocalStorageFacts facts;
  std::error_code error;
  const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
  if (!error) {
    facts.temporary_folder = temporary;
    // "probe" only gives the check a file path inside the folder; no such file is created here.
    facts.temporary_folder_on_network = core::is_network_destination(temporary / "probe");
    const std::filesystem::space_info space = std::filesystem::space(temporary, error);
    if (!error) facts.available = space.available;
  }
  // The size of the file the session holds open: the source every step reads.
  const std::uintmax_t size = std::filesystem::file_size(request.source, error);
  // file_size resets `error` when it succeeds, so a failed lookup of the temporary folder does not
  // hide the source's size.
  if (!error) facts.source_size = size;
  return facts;
}

core::StepOutcome refused(const EditExportCall& request, std::string_view reason) {
  return failure_report(reason, {}, {}, request.selected);
}

}  // namespace

LocalStorageChoice choose_local_storage(const LocalStorageFacts& facts) {
  if (!facts.temporary_folder || facts.temporary_folder_on_network) {
    return {LocalStorageRoute::destination_fallback, unavailable_storage};
  }
  // Comes after the folder test, so an unreadable source size leads to the unreported route only
  // where a local temporary folder exists.
  if (!facts.source_size) return {LocalStorageRoute::beside_destination, ""};
  const std::uint64_t size = *facts.source_size;
  // The size limit is tested before the multiplication, which could otherwise wrap around to a
  // small number and pass. A 1 GiB source needs 6 GiB + 512 MiB = 6979321856 bytes, and exactly
  // that many is enough.
  if (!facts.available || size > largest_countable_source || *facts.available < size * 6 + workspace_reserve) {
    return {LocalStorageRoute::destination_fallback, insufficient_space};
  }
  return {LocalStorageRoute::workspace, ""};
}

std::filesystem::path destination_folder(const std::filesystem::path& output) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(output, error);
  // The empty path stands for failure; network_destination_refusal reports it as an unavailable
  // folder.
  if (error) return {};
  return absolute.lexically_normal().parent_path();
}

std::optional<const char*> network_destination_refusal(const std::string& input, const std::string& output) {
  std::error_code error;
  // The share spelling "//" of a local folder and any "." or ".." compared
  // in the form the file system resolves.
  const std::filesystem::path absolute = std::filesystem::absolute(output, error).lexically_normal();
  // The output is compared as written even when its absolute form could not be made; that form
  // counts only without an error.
  if (core::same_file_path(input, output) || (!error && core::same_file_path(input, absolute))) {
    return "input and output paths are identical";
  }
  const std::filesystem::path folder = destination_folder(output);
  const std::filesystem::file_status folder_status = std::filesystem::status(folder, error);
  if (folder.empty() || error || !std::filesystem::is_directory(folder_status)) {
    return "network output folder is unavailable";
  }
  const std::filesystem::file_status status = std::filesystem::status(output, error);
  // The type is looked at before `error`, because status() may set an error for a missing file as
  // well, and a destination that does not exist yet is allowed.
  if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  if (error || !std::filesystem::is_regular_file(status) || ::access(output.c_str(), R_OK) != 0) {
    return "network output is not an accessible regular file";
  }
  return std::nullopt;
}

bool uses_export_workspace(const EditExportCall& request) {
  // A request with none of these changes is not sent through a workspace, even when its
  // destination is on a network volume.
  const bool work = !request.removed.empty() || request.mode == EditExportMode::full_transcode ||
                    request.audio_offset_ms != 0 || transcode::audio_transform_requested(request.audio) ||
                    transcode::video_transform_requested(request.video);
  const convert::OutputContainer container = convert::output_container_for_path(request.output);
  if (!work || container == convert::OutputContainer::elementary || container == convert::OutputContainer::unsupported)
    return false;
  return core::is_network_destination(request.output);
}

core::StepOutcome export_through_workspace(const EditExportCall& request) {
  // Refusing comes before any storage is measured or created, so there is nothing to clean up on
  // this path.
  if (const auto refusal = network_destination_refusal(request.input, request.output)) {
    return refused(request, *refusal);
  }
  const LocalStorageFacts facts = local_storage_facts(request);
  const LocalStorageChoice choice = choose_local_storage(facts);
  if (choice.route == LocalStorageRoute::destination_fallback) {
    return export_with_destination_intermediates(request, choice.reason);
  }
  if (choice.route == LocalStorageRoute::beside_destination) return export_mkv_edits_impl(request);

  workspace::ExportWorkspace workspace;
  std::string error;
  if (!workspace.create(*facts.temporary_folder, request.output, request.input, error)) {
    // Cleanup also runs after a failed create, which may have got part of the way.
    return append_cleanup_report(workspace, refused(request, error + "; destination unchanged"));
  }
  const std::filesystem::path output = request.output;
  const platform::NodeIdentity& staged = workspace.staging_file_identity();
  EditExportCall local = request;
  // The extension is kept because the container is chosen from the output path: a destination
  // cut.mkv is worked on as output.mkv.
  local.output = (workspace.local_directory() / ("output" + output.extension().string())).string();
  // The staging file is named together with its volume and file numbers, read after create has
  // succeeded.
  local.direct_delivery = convert::ReservedOutputFile{
      workspace.staging_file(), static_cast<dev_t>(staged.volume_serial_number), static_cast<ino_t>(staged.file_index)};
  // Nothing the ranges leave goes on unchanged: the container is rewritten
  // into the staging file.
  local.finished = {};

  if (request.progress) request.progress("Processing network export in local temporary storage", 0, 0, 0);
  const auto started = std::chrono::steady_clock::now();
  core::StepOutcome exported = export_mkv_edits_impl(local);
  // Returning here skips the promotion, so the destination has not been replaced.
  if (!exported.passed()) {
    std::string report =
        workspace_report(std::move(exported.report), "local-network-export", "Export failed; destination unchanged");
    return append_cleanup_report(workspace, with_report(std::move(exported), std::move(report)));
  }
  std::string report = std::move(exported.report);
  // Taken before the source check, so the time of that check counts towards promotion_ms and not
  // towards processing.
  const auto processed = std::chrono::steady_clock::now();
  if (request.progress) request.progress("Finalizing network output", 99, 0, 0);
  // Asked once more right before the promotion: the source may have changed since the export's last check.
  if (request.session != nullptr && !index::source_unchanged(*request.session)) {
    return append_cleanup_report(workspace, refused(request, index::source_change_reason(*request.session)));
  }
  // The one step here that replaces the destination. The cleanup must come after it, since the
  // staging file belongs to the workspace.
  if (!promote_validated_output(workspace.staging_file(), output)) {
    return append_cleanup_report(workspace, refused(request, "network output replacement failed"));
  }
  const auto promoted = std::chrono::steady_clock::now();
  report = workspace_report(std::move(report), "local-network-export",
                            "Local intermediates; final mux written directly to network staging before replacement");
  // The first time spans the whole export, including the final write into the staging file. The
  // validation member repeats what was requested, not what a validation found.
  report = insert_member(std::move(report),
                         ",\"network_delivery_report\":{\"method\":\"direct-network-mux\",\"processing_and_delivery_ms\":" +
                             std::to_string(milliseconds_between(started, processed)) +
                             ",\"promotion_ms\":" + std::to_string(milliseconds_between(processed, promoted)) +
                             ",\"file_validation_requested\":" + (request.validate ? "true" : "false") + "}");
  if (request.progress) request.progress("Network export complete", 100, 0, 0);
  return append_cleanup_report(workspace, with_report(std::move(exported), std::move(report)));
}

}  // namespace veltrane::media::exporting
