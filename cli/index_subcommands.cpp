#include "cli/index_subcommands.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/checked_integer.h"
#include "cli/exit_rules.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "media/copy/source_guard.h"
#include "media/index/frame_index_cache.h"
#include "media/index/hevc_index_cache.h"
#include "media/index/video_frame_index.h"
#include "platform/files.h"

namespace veltrane::cli {

namespace {

int print_validation(const media::index::IndexCacheValidation& validation) {
  print_line(validation.to_json());
  return validation.status == media::index::IndexCacheStatus::valid ? 0 : 5;
}

// A cache written over its own source would replace the media with its index:
// refused before either is opened.
bool cache_names_source(const std::string& source, const std::filesystem::path& cache) {
  if (cache.empty() || !core::output_names_an_input(cache, {source})) return false;
  print_error_line("source and output paths must differ");
  return true;
}

// The source's fingerprint as its guard took it, before the first read: the
// index is keyed by it, and no cache is stored once the file changed since.
media::index::SourceFingerprinter held_fingerprint(const media::copy::SourceGuard& guard) {
  return [&guard](const std::filesystem::path& source) {
    const std::optional<media::index::SourceFingerprint>& taken = guard.session().fingerprint;
    return taken ? *taken : media::index::default_source_fingerprinter()(source);
  };
}

// The line of an index writer whose source changed, with the subcommand's failure code.
int source_changed(const media::copy::SourceGuard& guard, int code) {
  print_line("{\"error\":" + core::json_quote(guard.change_reason()) + "}");
  return code;
}

}  // namespace

int run_index(const Arguments& args) {
  const std::string& input = args[3];
  const std::string output = last_option_value(args, 4, "--output").value_or("");
  if (cache_names_source(input, output)) return 2;
  // Held from before the first read to the cache's publish.
  const media::copy::SourceGuard guard(input);
  const std::string text = media::index::make_hevc_index_cache(input, held_fingerprint(guard));
  if (!guard.unchanged()) return source_changed(guard, 4);
  if (text.empty()) {
    print_error_line("index generation failed");
    return 4;
  }
  if (output.empty()) {
    print_line(text);
    return 0;
  }
  // The writer indexes the source again: what lands in the file is its own build.
  if (!media::index::write_hevc_index_cache_atomic(input, output, held_fingerprint(guard))) {
    if (!guard.unchanged()) return source_changed(guard, 4);
    print_error_line("cannot write index: " + output);
    return 2;
  }
  print_line("indexed " + input + " -> " + output);
  return 0;
}

int run_validate_index(const Arguments& args) {
  const std::string& input = args[3];
  const std::string& cache = args[5];
  try {
    // Checked through a descriptor first: a missing file, a folder or a FIFO
    // is "cannot open", never an empty text or a blocked read.
    if (!platform::ReadOnlyFile::open(cache)) {
      print_error_line("cannot open index: " + cache);
      return 2;
    }
    return print_validation(media::index::validate_hevc_index_cache(input, media::index::read_text(cache)));
  } catch (const std::exception& error) {
    print_error_line(std::string("index validation failed: ") + error.what());
    return 4;
  }
}

int run_repair_index(const Arguments& args) {
  if (cache_names_source(args[3], args[5])) return 2;
  try {
    // Held from before the first read to the rebuilt cache's publish, which
    // is keyed by the fingerprint taken then and not stored once the file changed.
    const media::copy::SourceGuard guard(args[3]);
    const media::index::IndexCacheValidation repaired =
        media::index::recover_hevc_index_cache(args[3], args[5], held_fingerprint(guard));
    if (!guard.unchanged()) return source_changed(guard, 5);
    return print_validation(repaired);
  } catch (const std::exception& error) {
    print_error_line(std::string("index recovery failed: ") + error.what());
    return 4;
  }
}

int run_frame_index(const Arguments& args) {
  const std::string& input = args[3];
  std::uint64_t stream = 0;
  std::filesystem::path cache;
  for (std::size_t k = 4; k < args.size(); k += 2) {
    if (k + 1 == args.size()) {
      print_error_line("incomplete frame-index option");
      return 2;
    }
    if (args[k] == "--video-stream") {
      stream = checked_integer<unsigned long long>(args[k + 1], "--video-stream");
    } else if (args[k] == "--cache") {
      cache = args[k + 1];
    } else {
      print_error_line(frame_index_usage);
      return 2;
    }
  }
  if (cache_names_source(input, cache)) return 2;
  if (cache.empty()) return print_with_error_or_5_rule(media::index::build_video_frame_index(input, stream, false));
  // Held from before the first read to the cache's publish.
  const media::copy::SourceGuard guard(input);
  const std::string result =
      media::index::load_or_build_video_frame_index(input, stream, cache, held_fingerprint(guard));
  if (!guard.unchanged()) return source_changed(guard, 5);
  return print_with_error_or_5_rule(result);
}

}  // namespace veltrane::cli
