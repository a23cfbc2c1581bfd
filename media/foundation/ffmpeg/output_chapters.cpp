/*
 * Builds a chapter completely before linking it into the muxer context, so a failure on the way
 * leaves the context's list as it was.
 */
#include "media/foundation/ffmpeg/output_chapters.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace veltrane::media::ffmpeg {

int append_output_chapter(AVFormatContext* output, std::int64_t id, AVRational time_base, std::int64_t start,
                          std::int64_t end, const AVDictionary* metadata) {
  if (output == nullptr) return AVERROR(EINVAL);
  auto* chapter = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
  if (chapter == nullptr) return AVERROR(ENOMEM);
  chapter->id = id;
  chapter->time_base = time_base;
  chapter->start = start;
  chapter->end = end;
  int status = av_dict_copy(&chapter->metadata, metadata, 0);
  auto** grown = status < 0 ? nullptr
                            : static_cast<AVChapter**>(
                                  av_realloc_array(output->chapters, output->nb_chapters + 1, sizeof(AVChapter*)));
  // Null means the metadata copy or the array growth failed. A failed realloc keeps the old array
  // valid and owned by the context, so only the new chapter is freed.
  if (grown == nullptr) {
    av_dict_free(&chapter->metadata);
    av_free(chapter);
    return status < 0 ? status : AVERROR(ENOMEM);
  }
  output->chapters = grown;
  output->chapters[output->nb_chapters++] = chapter;
  return 0;
}

}  // namespace veltrane::media::ffmpeg
