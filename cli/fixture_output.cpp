#include "cli/fixture_output.h"

#include "cli/partial_output.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/output_chapters.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace veltrane::cli {

void FixtureOutput::close() {
  if (context == nullptr) return;
  if (context->oformat != nullptr && !(context->oformat->flags & AVFMT_NOFILE)) avio_closep(&context->pb);
  avformat_free_context(context);
  context = nullptr;
}

bool FixtureOutput::open_file(const std::filesystem::path& path) {
  if (context->oformat->flags & AVFMT_NOFILE) return true;
  if (media::ffmpeg::open_local_output(context, path) < 0) return false;
  opened_file_ = path;
  return true;
}

void FixtureOutput::discard() {
  close();
  if (!opened_file_.empty()) remove_partial_output(opened_file_);
  opened_file_.clear();
}

int add_output_chapter(AVFormatContext* output, std::int64_t id, AVRational time_base, std::int64_t start,
                       std::int64_t end, const std::string& title) {
  AVDictionary* metadata = nullptr;
  int status = av_dict_set(&metadata, "title", title.c_str(), 0);
  if (status >= 0) status = media::ffmpeg::append_output_chapter(output, id, time_base, start, end, metadata);
  av_dict_free(&metadata);
  return status;
}

}  // namespace veltrane::cli
