#include "media/staging/recover_zavodovidod.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>

extern "C" {
#include <libavutil/error.h>
}

#include "core/json_text.h"
#include "core/paths.h"
#include "media/copy/export_progress.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/staging/recovery_streams.h"
#include "media/staging/recovery_plan.h"
#include "media/staging/recovery_records.h"
#include "media/staging/recovery_scan.h"
#include "media/staging/recovery_validation.h"
#include "media/staging/recovery_writer.h"
#include "platform/files.h"

namespace veltrane::media {
namespace {

using namespace recovery;

constexpr const char* schema_head = R"({"schema":"zavodovidod-recovery-v1","status":)";
constexpr const char* destination_appeared = "Destination appeared during recovery; original files preserved";

// Any directory entry counts, a dangling link too.
bool entry_exists(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

bool has_ts_extension(const std::filesystem::path& output) {
  std::string extension = output.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); });
  return extension == ".ts";
}

// The run's temporary files, reserved exclusively under the names the
// repair gives them; a failure removes them and nothing else. Each is
// cleared once moved into place.
struct PrivateFiles {
  ffmpeg::MuxedOutput recording;
  std::optional<platform::WorkFile> report;
};

// A work file at the first free name of `name(count)`, count rising from
// the steady clock's: a name some other run or a user holds is passed over.
std::optional<platform::WorkFile> reserve_first_free(const std::function<std::filesystem::path(std::uint64_t)>& name) {
  auto count = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 100; ++attempt, ++count) {
    errno = 0;
    auto work = platform::WorkFile::create(name(count));
    if (work) return work;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

std::string temporary_suffix(std::uint64_t count) { return ".recovery-" + std::to_string(count); }

void append_key(std::string& out, const char* key) {
  out += ",\"";
  out += key;
  out += "\":";
}

std::string passed_report(const RecoveryPlan& plan, const DamageScan& scan, const std::vector<Group>& groups,
                          const WrittenRecovery& written, const RecoveryValidation& validation,
                          const Recording& recording, const std::string& report_path) {
  std::string out = schema_head;
  out += "\"PASSED\"";
  append_key(out, "full_decode_validated");
  core::append_json_bool(out, validation.full_decode_validated);
  append_key(out, "video_audio_full_decode_validated");
  core::append_json_bool(out, true);
  append_key(out, "video_reencoded");
  core::append_json_bool(out, written.video_reencoded);
  append_key(out, "audio_reencoded");
  core::append_json_bool(out, false);
  append_key(out, "retained_video_frames");
  core::append_json_unsigned(out, plan.retained_video_frames);
  append_key(out, "removed_decoded_frames");
  core::append_json_unsigned(out, plan.removed_decoded_frames);
  append_key(out, "removed_video_packets");
  core::append_json_unsigned(out, plan.removed_video_packets);
  append_key(out, "lost_duration_us");
  core::append_json_integer(out, plan.lost_duration_us);
  append_key(out, "bad_audio_packets");
  core::append_json_unsigned(out, scan.counters.bad_audio_packets);
  append_key(out, "bad_teletext_packets");
  core::append_json_unsigned(out, scan.counters.bad_teletext_packets);
  append_key(out, "timestamp_discontinuities");
  core::append_json_unsigned(out, scan.counters.timestamp_discontinuities);
  append_key(out, "report_path");
  out += '"';
  core::append_json_escaped(out, report_path);
  out += '"';
  append_key(out, "removed_ranges");
  std::int64_t t0 = std::numeric_limits<std::int64_t>::max();
  for (const Group& group : groups) t0 = std::min(t0, group.earliest_us);
  out += '[';
  for (std::size_t i = 0; i < plan.intervals.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"start_us\":";
    core::append_json_integer(out, plan.intervals[i].start_us - t0);
    out += ",\"end_us\":";
    core::append_json_integer(out, plan.intervals[i].end_us - t0);
    out += '}';
  }
  out += ']';
  append_key(out, "streams");
  out += '[';
  for (std::size_t i = 0; i < recording.streams.size(); ++i) {
    const int output_index = recording.streams[i].output_index;
    if (i > 0) out += ',';
    out += "{\"source_index\":";
    core::append_json_unsigned(out, i);
    out += ",\"output_index\":";
    core::append_json_integer(out, output_index);
    out += ",\"retained_packets\":";
    core::append_json_unsigned(out, written.retained_packets[i]);
    out += ",\"removed_packets\":";
    core::append_json_unsigned(out, written.removed_packets[i]);
    out += ",\"validation_method\":\"";
    const auto methods = validation.validation_methods.size();
    out += output_index < 0 || static_cast<std::size_t>(output_index) >= methods
               ? "omitted"
               : validation.validation_methods[static_cast<std::size_t>(output_index)];
    out += "\"}";
  }
  out += ']';
  append_key(out, "video_recovery_method");
  out += written.video_reencoded ? "\"H.264 CRF 18 rebuild of retained video for open-GOP recovery\""
                                 : "\"original encoded video packets\"";
  append_key(out, "notes");
  out +=
      "[\"Removed frame count covers decoded pictures only; undecodable or missing pictures cannot be counted "
      "exactly.\",\"Times use the corrected source timeline, excluding invalid timestamp jumps.\",\"LATM AAC is "
      "repackaged as ADTS without audio re-encoding. Audio packets outside the retained video intervals are removed "
      "and counted per stream.\",\"DVB Teletext is retained and checked for packet structure, exact payload "
      "preservation and timing against the video clock. When no Teletext decoder is available, page rendering is not "
      "validated and full_decode_validated is false. Video and audio always receive complete decoding "
      "validation.\",\"Unidentified and non-media broadcast streams are omitted and listed with output_index -1.\"]";
  out += '}';
  return out;
}

// Moves the report, then the recording, into place; neither move replaces
// anything. When the recording cannot follow, the report this run placed
// (and only that file) goes again.
void promote(PrivateFiles& files, const std::filesystem::path& output, const std::filesystem::path& report_path) {
  if (entry_exists(output) || entry_exists(report_path)) throw std::runtime_error(destination_appeared);
  struct stat placed {};
  if (::fstat(files.report->descriptor(), &placed) != 0) throw std::runtime_error("Could not save recovery report");
  bool taken = false;
  if (!files.report->publish_new(report_path, nullptr, &taken)) {
    throw std::runtime_error(taken ? destination_appeared : "Could not save recovery report");
  }
  files.report.reset();
  const int status = files.recording.publish(ffmpeg::MuxedOutput::Publish::no_replace);
  if (status < 0) {
    struct stat now {};
    if (::lstat(report_path.c_str(), &now) == 0 && now.st_dev == placed.st_dev && now.st_ino == placed.st_ino) {
      ::unlink(report_path.c_str());
    }
    throw std::runtime_error(status == AVERROR(EEXIST) ? destination_appeared : "Recovery output finalisation failed");
  }
}

std::string repair(const std::filesystem::path& input, const std::filesystem::path& output,
                   ExportProgressReporter& progress, const std::filesystem::path& cancel_file) {
  const std::string report_path = output.string() + ".recovery.json";
  if (core::same_file_path(input, output) || entry_exists(output)) {
    throw std::runtime_error("Choose a new output filename; recovery never overwrites an existing file");
  }
  if (!has_ts_extension(output)) {
    throw std::runtime_error(
        "Recovery currently requires a .ts output to preserve broadcast audio format changes and subtitles");
  }
  if (entry_exists(report_path)) throw std::runtime_error("Recovery report already exists; choose a new output filename");
  const InputState input_state = read_input_state(input);
  check_cancel(cancel_file);
  progress.update("Inspecting recording", 0);

  Recording recording = inspect_recording(input);
  PacketRecords records(output.parent_path());
  DamageScan scan = scan_recording(recording, input_state.size, records, cancel_file, progress);
  std::vector<int> output_indexes;
  for (const RecoveryStream& stream : recording.streams) output_indexes.push_back(stream.output_index);
  const RecoveryPlan plan = plan_recovery(records, scan.groups, scan.epochs, recording.video_stream, output_indexes);

  PrivateFiles files;
  const WriterInput writer_input{recording, records, scan.groups, plan, input_state, input, output, cancel_file};
  WrittenRecovery written = write_recovery(
      writer_input, files.recording,
      [&] {
        return reserve_first_free([&](std::uint64_t count) {
          return platform::bounded_sibling(output, {}, temporary_suffix(count) + ".ts");
        });
      },
      progress);
  const RecoveryValidation validation =
      validate_output(files.recording.work_path(), plan.retained_video_frames, files.recording.context(),
                      written.teletext, written.first_video_pts_90k, progress, cancel_file);
  check_cancel(cancel_file);

  const std::string report = passed_report(plan, scan, scan.groups, written, validation, recording, report_path);
  files.report = reserve_first_free([&](std::uint64_t count) {
    return platform::bounded_sibling(report_path, {}, temporary_suffix(count));
  });
  if (!files.report || !files.report->write(report + "\n")) throw std::runtime_error("Could not save recovery report");
  promote(files, output, report_path);
  progress.update(validation.full_decode_validated ? "Recovery completed and fully decoded"
                                                   : "Recovery validated; Teletext payloads and timing preserved",
                  1);
  return report;
}

}  // namespace

std::string recover_zavodovidod(const std::filesystem::path& input, const std::filesystem::path& output,
                                const std::function<void(const char*, double)>& progress,
                                const std::filesystem::path& cancel_file) {
  ExportProgress forward;
  if (progress) {
    forward = [&progress](std::string_view text, double fraction) { progress(std::string(text).c_str(), fraction); };
  }
  ExportProgressReporter reporter(forward);
  try {
    return repair(input, output, reporter, cancel_file);
  } catch (const std::exception& error) {
    std::string report = schema_head;
    report += "\"FAILED\",\"error\":\"";
    core::append_json_escaped(report, error.what());
    report += "\"}";
    return report;
  }
}

}  // namespace veltrane::media
