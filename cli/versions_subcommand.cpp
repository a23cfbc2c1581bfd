/*
 * Collects the version text in memory, one "word value" line per append_line call, then writes it
 * to standard output in a single call and returns 0. The order of the calls is the order of the
 * lines.
 */
#include "cli/versions_subcommand.h"

#include <cstdio>

#include "media/foundation/ffmpeg/library_versions.h"

namespace veltrane::cli {

namespace {

void append_line(std::string& text, std::string_view word, std::string_view value) {
  text += word;
  text += ' ';
  text += value;
  text += '\n';
}

}  // namespace

std::string versions_text() {
  std::string text;
  append_line(text, "veltrane-cli", media::ffmpeg::veltrane_version());
  append_line(text, "ffmpeg", media::ffmpeg::ffmpeg_version());
  append_line(text, "x264", media::ffmpeg::x264_version());
  append_line(text, "x265", media::ffmpeg::x265_version());
  append_line(text, "libaom", media::ffmpeg::libaom_version());
  append_line(text, "libvpx", media::ffmpeg::libvpx_version());
  append_line(text, "libdovi", media::ffmpeg::dolby_vision_rpu_writer());
  // Neither program has a user interface or a GPU renderer of its own.
  append_line(text, "qt", "none");
  append_line(text, "renderer", "none");
  // The two literals are joined at compile time, so the macro must expand to a string literal.
  append_line(text, "tests", "GoogleTest " VELTRANE_TEST_FRAMEWORK_VERSION);
  return text;
}

int run_versions(const Arguments&) {
  const std::string text = versions_text();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace veltrane::cli
