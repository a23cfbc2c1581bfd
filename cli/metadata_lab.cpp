#include "cli/metadata_lab.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include "cli/checked_integer.h"
#include "cli/container_inventory.h"
#include "cli/main10_test_mkv.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "media/copy/source_guard.h"
#include "media/boundary/hevc_metadata_nal.h"
#include "media/index/nal_inventory.h"
#include "platform/files.h"

namespace veltrane::cli {

namespace {

struct LabOptions {
  std::optional<std::string> input;
  std::string codec = "hevc";
  std::optional<std::string> output;
  bool strict = false;
  bool container = false;
  std::optional<std::string> max_frames;
  std::optional<std::string> generate_mkv;
  std::optional<std::string> inject_rpu;
};

// Where the value of an option other than --codec goes; null for any other word.
std::optional<std::string>* value_slot(LabOptions& options, std::string_view word) {
  if (word == "--input") return &options.input;
  if (word == "--output") return &options.output;
  if (word == "--max-frames") return &options.max_frames;
  if (word == "--generate-mkv") return &options.generate_mkv;
  if (word == "--inject-rpu") return &options.inject_rpu;
  return nullptr;
}

// False (after the message) for a word that is no option or lacks its value.
bool read_options(const Arguments& args, LabOptions& options) {
  for (std::size_t k = 2; k < args.size(); ++k) {
    const std::string& word = args[k];
    if (word == "--strict") {
      options.strict = true;
      continue;
    }
    if (word == "--container") {
      options.container = true;
      continue;
    }
    std::optional<std::string>* slot = value_slot(options, word);
    const bool takes_value = slot != nullptr || word == "--codec";
    if (!takes_value || k + 1 == args.size()) {
      print_error_line("unknown or incomplete option: " + word);
      return false;
    }
    if (slot != nullptr) {
      *slot = args[k + 1];
    } else {
      options.codec = args[k + 1];
    }
    ++k;
  }
  return true;
}

int cannot_write(const std::string& path) {
  print_error_line("cannot write output: " + path);
  return 2;
}

// The report and a line feed, to the output file (replaced whole, or left as
// it was) or to standard output.
int deliver_report(const std::optional<std::string>& output, const std::string& report) {
  if (!output) {
    print_line(report);
    return 0;
  }
  return platform::write_file_atomic(*output, report + "\n") ? 0 : cannot_write(*output);
}

// The line of a report or stream whose input changed while it was read: it
// would describe, or carry, half of one file or parts of two.
int source_changed(const media::copy::SourceGuard& guard) {
  print_line("{\"error\":" + core::json_quote(guard.change_reason()) + "}");
  return 4;
}

int run_generate(const std::string& path) {
  const int result = write_main10_test_mkv(path, 64, 64, 5, false);
  if (result != 0) {
    print_error_line("generate-mkv failed: " + std::to_string(result));
    return 4;
  }
  print_line("generated " + path);
  return 0;
}

int run_container(const LabOptions& options, std::uint64_t max_frames) {
  // Only a regular file is inspected: a FIFO would block FFmpeg's open.
  if (!platform::ReadOnlyFile::open(*options.input)) {
    print_error_line("cannot open input: " + *options.input);
    return 2;
  }
  // Held from before FFmpeg's first read to the report's delivery.
  const media::copy::SourceGuard guard(*options.input);
  const std::string report = inventory_container(*options.input, max_frames);
  if (!guard.unchanged()) return source_changed(guard);
  const int written = deliver_report(options.output, report);
  if (written != 0) return written;
  return report.find("\"error\"") != std::string::npos ? 4 : 0;
}

// The descriptor the guard opened its source with, through which the source
// is read (never mapped: a file cut short meanwhile ends the read early, which
// the guard then names, where a mapping would fault); null when the name did not open.
const platform::ReadOnlyFile* held_source(const media::copy::SourceGuard& guard) {
  return guard.session().file.get();
}

int run_annex_b(const LabOptions& options, media::index::Codec codec) {
  // Held from before the first read to the report's delivery.
  const media::copy::SourceGuard guard(*options.input);
  const platform::ReadOnlyFile* input = held_source(guard);
  if (input == nullptr) {
    print_error_line("cannot open input: " + *options.input);
    return 2;
  }
  const auto inventory = media::index::inventory_annex_b_file(*input, codec);
  if (!guard.unchanged()) return source_changed(guard);
  if (!inventory) {
    print_error_line("cannot read input: " + *options.input);
    return 4;
  }
  if (options.strict) {
    bool parameter_set = false;
    bool random_access = false;
    for (const media::index::NalUnit& unit : inventory->nal_units) {
      parameter_set |= unit.parameter_set;
      random_access |= unit.random_access;
    }
    if (inventory->nal_units.empty() || !parameter_set || !random_access) {
      print_error_line(
          "strict metadata-lab validation failed: expected NAL units, parameter set, and random-access unit");
      return 3;
    }
  }
  return deliver_report(options.output, to_json(*inventory));
}

// Copies the first `file.size()` bytes of `file` into `work` in pieces; false
// on a read or write error or a file that ended early.
bool copy_into(const platform::ReadOnlyFile& file, platform::WorkFile& work) {
  std::string piece(std::size_t{1} << 20, '\0');
  for (std::uint64_t done = 0; done < file.size();) {
    const std::size_t asked = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), file.size() - done));
    const auto got = file.read_at(done, piece.data(), asked);
    if (!got || *got != asked || !work.write(std::string_view(piece.data(), asked))) return false;
    done += asked;
  }
  return true;
}

// The largest RPU file taken: one unit of metadata, read whole.
constexpr std::uint64_t kMaxRpuBytes = 16u << 20;

// The RPU as one NAL unit, then the input unchanged, copied in pieces into the
// output's work file; the published file is inventoried by reading it forward,
// so the stream is never held in memory whole.
int run_inject_rpu(const LabOptions& options) {
  if (!options.output) {
    print_error_line("--inject-rpu requires --output <annex-b-file>");
    return 2;
  }
  // Held from before the first read to the stream's publish.
  const media::copy::SourceGuard guard(*options.input);
  const platform::ReadOnlyFile* input = held_source(guard);
  if (input == nullptr) {
    print_error_line("cannot open input: " + *options.input);
    return 2;
  }
  const auto rpu = platform::read_regular_file(*options.inject_rpu, kMaxRpuBytes);
  if (!rpu) {
    print_error_line("cannot open RPU: " + *options.inject_rpu);
    return 2;
  }
  const std::string& output = *options.output;
  const std::vector<std::uint8_t> head = media::boundary::prepend_hevc_rpu(
      {}, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(rpu->data()), rpu->size()));
  auto work = platform::WorkFile::create(platform::unique_sibling(output, "veltrane-work"));
  const bool copied =
      work && work->write(std::string_view(reinterpret_cast<const char*>(head.data()), head.size())) &&
      copy_into(*input, *work);
  if (!guard.unchanged()) return source_changed(guard);
  if (!copied || !work->publish_replacing(output)) return cannot_write(output);
  const auto written = platform::ReadOnlyFile::open(output);
  const auto inventory =
      written ? media::index::inventory_annex_b_file(*written, media::index::Codec::hevc) : std::nullopt;
  if (!inventory) return cannot_write(output);
  print_line(to_json(*inventory));
  return 0;
}

}  // namespace

int metadata_lab(const Arguments& args) {
  if (args.size() < 3) {
    print_error_line(metadata_lab_usage);
    return 2;
  }
  LabOptions options;
  if (!read_options(args, options)) return 2;
  if (options.codec != "h264" && options.codec != "hevc") {
    print_error_line("unsupported codec");
    return 2;
  }
  const media::index::Codec codec = options.codec == "h264" ? media::index::Codec::h264 : media::index::Codec::hevc;
  const std::uint64_t max_frames =
      options.max_frames ? checked_integer<unsigned long long>(*options.max_frames, "--max-frames") : 0;

  if (options.generate_mkv) return run_generate(*options.generate_mkv);
  if (!options.input) {
    print_error_line(metadata_lab_usage);
    return 2;
  }
  // A report written over the media it describes would destroy it; the
  // injected stream may replace its own input, since it is published whole.
  const bool writes_report = options.container || !options.inject_rpu;
  if (writes_report && options.output &&
      (core::same_file_path(*options.input, *options.output) ||
       (options.inject_rpu && core::same_file_path(*options.inject_rpu, *options.output)))) {
    return cannot_write(*options.output);
  }
  if (options.container) return run_container(options, max_frames);
  if (options.inject_rpu) return run_inject_rpu(options);
  return run_annex_b(options, codec);
}

}  // namespace veltrane::cli
