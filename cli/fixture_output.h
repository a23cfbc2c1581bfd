#pragma once
// Muxer outputs of the fixture writers: ownership of the output context and
// its file, and the chapters FFmpeg gives no public constructor for.

#include <cstdint>
#include <filesystem>
#include <string>

extern "C" {
#include <libavutil/rational.h>
}

struct AVFormatContext;

namespace veltrane::cli {

// Owns an output format context: closes its file (unless the muxer needs
// none) and frees it.
struct FixtureOutput {
  AVFormatContext* context = nullptr;
  FixtureOutput() = default;
  FixtureOutput(const FixtureOutput&) = delete;
  FixtureOutput& operator=(const FixtureOutput&) = delete;
  ~FixtureOutput() { close(); }
  void close();

  // Opens `path` for writing through the local-file helper, unless the muxer
  // writes no file; false on failure. From then on the file is this run's own.
  bool open_file(const std::filesystem::path& path);
  // Closes the output and removes the file open_file created: the clean-up of
  // a write that failed. A file the run never opened is left alone.
  void discard();

 private:
  std::filesystem::path opened_file_;
};

// Appends a chapter with a "title" to the output; negative FFmpeg error on
// allocation failure. The context frees its chapters.
int add_output_chapter(AVFormatContext* output, std::int64_t id, AVRational time_base, std::int64_t start,
                       std::int64_t end, const std::string& title);

}  // namespace veltrane::cli
