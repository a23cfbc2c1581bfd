/*
 * Runs a repair from start to finish: the recording is inspected, scanned and planned, a work file
 * is written and validated, and only then are the report and the recording moved to their final
 * names. The order matters because planning changes the scan's groups and the packet records that
 * the writer reads next. Failures are thrown inside and turned into a report at the public entry,
 * which also holds the source guard so that a changed input can be named as the cause.
 */
#include "media/staging/recover_zavodovidod.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavutil/error.h>
}

#include "core/paths.h"
#include "media/copy/export_progress.h"
#include "media/copy/source_guard.h"
#include "media/foundation/ffmpeg/error_text.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/staging/recovery_streams.h"
#include "media/staging/recovery_plan.h"
#include "media/staging/recovery_records.h"
#include "media/staging/recovery_scan.h"
#include "media/staging/recovery_validation.h"
#include "media/staging/recovery_writer.h"
#include "platform/files.h"

namespace veltrane::media::staging {
namespace {

using namespace recovery;

constexpr const char* destination_appeared = "Destination appeared during recovery; original files preserved";

// Any directory entry counts, a dangling link too.
bool entry_exists(const std::filesystem::path& path) {
  // Every lstat failure counts as absence, a missing parent folder included, so a false answer
  // only lets the run go on; the moves in promote, which refuse to replace, decide in the end.
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

bool has_ts_extension(const std::filesystem::path& output) {
  std::string extension = output.extension().string();
  // Folds ASCII letters only, whatever the locale: "take.TS" gives ".ts" and passes, while
  // "take.ts.bak" gives ".bak" and is refused.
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
    // The cause is read from errno below, so an old EEXIST left standing here could make another
    // failure look like a taken name.
    errno = 0;
    auto work = platform::WorkFile::create(name(count));
    if (work) return work;
    // Only a taken name is worth another count; a failure of another kind ends the search at once,
    // and so do 100 taken names in a row.
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

std::string temporary_suffix(std::uint64_t count) { return ".recovery-" + std::to_string(count); }

RecoveryReport passed_report(const RecoveryPlan& plan, const DamageScan& scan, const std::vector<Group>& groups,
                             const WrittenRecovery& written, const RecoveryValidation& validation,
                             const Recording& recording, const std::string& report_path) {
  RecoveryReport report;
  report.passed = true;
  report.full_decode_validated = validation.full_decode_validated;
  report.video_reencoded = written.video_reencoded;
  report.retained_video_frames = plan.retained_video_frames;
  report.removed_decoded_frames = plan.removed_decoded_frames;
  report.removed_video_packets = plan.removed_video_packets;
  report.lost_duration_us = plan.lost_duration_us;
  report.bad_audio_packets = scan.counters.bad_audio_packets;
  report.bad_teletext_packets = scan.counters.bad_teletext_packets;
  report.timestamp_discontinuities = scan.counters.timestamp_discontinuities;
  report.report_path = report_path;
  // Ranges are reported from the earliest time of any section, damaged ones included: with t0 at
  // 5000000, an interval from 7000000 to 9000000 is listed as 2000000 to 4000000. Each interval
  // starts at some section's earliest_us, so no reported start is negative.
  std::int64_t t0 = std::numeric_limits<std::int64_t>::max();
  for (const Group& group : groups) t0 = std::min(t0, group.earliest_us);
  for (const auto& interval : plan.intervals)
    report.removed_ranges.push_back({interval.start_us - t0, interval.end_us - t0});
  const auto methods = validation.validation_methods.size();
  for (std::size_t i = 0; i < recording.streams.size(); ++i) {
    // Packet counts are indexed by input stream, validation methods by output stream. The test for
    // a negative index comes before the cast, since -1 as a size_t would be a huge number; such a
    // stream is listed as omitted.
    const int output_index = recording.streams[i].output_index;
    report.streams.push_back({i, output_index, written.retained_packets[i], written.removed_packets[i],
                              output_index < 0 || static_cast<std::size_t>(output_index) >= methods
                                  ? std::string("omitted")
                                  : validation.validation_methods[static_cast<std::size_t>(output_index)]});
  }
  return report;
}

// Moves the report, then the recording, into place; neither move replaces
// anything. When the recording cannot follow, the report this run placed
// (and only that file) goes again.
void promote(PrivateFiles& files, const std::filesystem::path& output, const std::filesystem::path& report_path) {
  // repair looked at both names before the long scan, so they are looked at again here.
  if (entry_exists(output) || entry_exists(report_path)) throw std::runtime_error(destination_appeared);
  struct stat placed {};
  if (::fstat(files.report->descriptor(), &placed) != 0) throw std::runtime_error("Could not save recovery report");
  bool taken = false;
  // The report goes first, so the recording never stands under its final name before its report
  // does. The flag tells a name taken in the meantime from another failure to save.
  if (!files.report->publish_new(report_path, nullptr, &taken)) {
    throw std::runtime_error(taken ? destination_appeared : "Could not save recovery report");
  }
  files.report.reset();
  const int status = files.recording.publish(ffmpeg::MuxedOutput::Publish::no_replace);
  if (status < 0) {
    struct stat now {};
    // The name may hold someone else's file by now, so it is unlinked only if device and inode
    // still match those noted before the move.
    if (::lstat(report_path.c_str(), &now) == 0 && now.st_dev == placed.st_dev && now.st_ino == placed.st_ino) {
      ::unlink(report_path.c_str());
    }
    if (status == AVERROR(EEXIST)) throw std::runtime_error(destination_appeared);
    throw OutputWriteError("Recovery output finalisation failed", status);
  }
}

RecoveryReport repair(const std::filesystem::path& input, const std::filesystem::path& output,
                      copy::ExportProgressReporter& progress, const std::filesystem::path& cancel_file,
                      std::optional<copy::SourceGuard>& guard) {
  const std::string report_path = output.string() + ".recovery.json";
  if (core::same_file_path(input, output) || entry_exists(output)) {
    throw std::runtime_error("Choose a new output filename; recovery never overwrites an existing file");
  }
  if (!has_ts_extension(output)) {
    throw std::runtime_error(
        "Recovery currently requires a .ts output to preserve broadcast audio format changes and subtitles");
  }
  if (entry_exists(report_path)) throw std::runtime_error("Recovery report already exists; choose a new output filename");
  // Held from before the first read to the publish: a recording cut short or
  // renamed over meanwhile would give a repair of half of it, or of two files.
  guard.emplace(input);
  const InputState input_state = read_input_state(input);
  check_cancel(cancel_file);
  progress.update("Inspecting recording", 0);

  Recording recording = inspect_recording(input);
  PacketRecords records(output.parent_path());
  DamageScan scan = scan_recording(recording, input_state.size, records, cancel_file, progress);
  std::vector<int> output_indexes;
  for (const RecoveryStream& stream : recording.streams) output_indexes.push_back(stream.output_index);
  // Planning writes to its arguments: it shifts packet records onto the repaired timeline and
  // marks further groups as damaged. The writer must therefore come after it.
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
  // The last look at the cancel file; from here on a cancel request no longer stops the run.
  check_cancel(cancel_file);

  // Already marked as passed although nothing is published yet: the text goes into a work file,
  // which gets its final name only through promote.
  const RecoveryReport report = passed_report(plan, scan, scan.groups, written, validation, recording, report_path);
  files.report = reserve_first_free([&](std::uint64_t count) {
    return platform::bounded_sibling(report_path, {}, temporary_suffix(count));
  });
  errno = 0;
  if (!files.report || !files.report->write(to_json(report) + "\n")) {
    throw OutputWriteError("Could not save recovery report", AVERROR(errno != 0 ? errno : EIO));
  }
  // Comes after the input has been copied and before the first move, so a source found changed
  // here publishes nothing.
  if (!guard->unchanged()) throw std::runtime_error(guard->change_reason());
  promote(files, output, report_path);
  progress.update(validation.full_decode_validated ? "Recovery completed and fully decoded"
                                                   : "Recovery validated; Teletext payloads and timing preserved",
                  1);
  return report;
}

}  // namespace

RecoveryReport recover_zavodovidod(const std::filesystem::path& input, const std::filesystem::path& output,
                                const std::function<void(const char*, double)>& progress,
                                const std::filesystem::path& cancel_file) {
  copy::ExportProgress forward;
  if (progress) {
    // The view need not end in a zero byte, so it is copied to a string first; the pointer handed
    // on is valid only during the call.
    forward = [&progress](std::string_view text, double fraction) { progress(std::string(text).c_str(), fraction); };
  }
  copy::ExportProgressReporter reporter(forward);
  // Declared outside the try block so that the handlers can still ask it. It stays empty when the
  // run fails before the input is guarded, for instance on a refused output name.
  std::optional<copy::SourceGuard> guard;
  try {
    return repair(input, output, reporter, cancel_file, guard);
  } catch (const OutputWriteError& error) {
    RecoveryReport report;
    if (guard && !guard->unchanged()) {
      report.error = guard->change_reason();
    } else {
      report.error = error.what();
      // The file system's cause and the way out: the output's folder holds the run's files.
      if (ffmpeg::is_output_disk_failure(error.status)) {
        report.detail = ffmpeg::output_write_failure(output.string(), error.status);
      }
    }
    return report;
  } catch (const std::exception& error) {
    RecoveryReport report;
    // What failed on a recording that changed failed on the change.
    report.error = guard && !guard->unchanged() ? guard->change_reason() : error.what();
    return report;
  }
}

}  // namespace veltrane::media::staging
