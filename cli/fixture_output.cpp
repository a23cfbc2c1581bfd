#include "cli/fixture_output.h"

#include "cli/partial_output.h"
#include "media/foundation/ffmpeg/local_file.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace veltrane::media {

void FixtureOutput::close() {
  if (context == nullptr) return;
  if (context->oformat != nullptr && !(context->oformat->flags & AVFMT_NOFILE)) avio_closep(&context->pb);
  avformat_free_context(context);
  context = nullptr;
}

bool FixtureOutput::open_file(const std::filesystem::path& path) {
  if (context->oformat->flags & AVFMT_NOFILE) return true;
  if (ffmpeg::open_local_output(context, path) < 0) return false;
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
  auto* chapter = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
  if (chapter == nullptr) return AVERROR(ENOMEM);
  chapter->id = id;
  chapter->time_base = time_base;
  chapter->start = start;
  chapter->end = end;
  auto** grown =
      static_cast<AVChapter**>(av_realloc_array(output->chapters, output->nb_chapters + 1, sizeof(AVChapter*)));
  if (grown == nullptr || av_dict_set(&chapter->metadata, "title", title.c_str(), 0) < 0) {
    if (grown != nullptr) output->chapters = grown;
    av_dict_free(&chapter->metadata);
    av_free(chapter);
    return AVERROR(ENOMEM);
  }
  output->chapters = grown;
  output->chapters[output->nb_chapters++] = chapter;
  return 0;
}

}  // namespace veltrane::media
