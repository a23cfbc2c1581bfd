#include "media/copy/copy_attributes.h"

#include <initializer_list>

#include "media/foundation/ffmpeg/output_chapters.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

namespace veltrane::media::copy {
namespace {

constexpr const char* kSourceCreationTimeKey = "VELTRANE_SOURCE_CREATION_TIME";

bool is_set(AVRational ratio) { return ratio.num > 0 && ratio.den > 0; }

}  // namespace

AVRational chosen_sample_aspect_ratio(const AVStream* output, const AVStream* source) {
  if (source->codecpar->codec_id == AV_CODEC_ID_AV1 && is_set(source->sample_aspect_ratio)) {
    return source->sample_aspect_ratio;
  }
  for (const AVRational candidate :
       {output->codecpar->sample_aspect_ratio, source->sample_aspect_ratio, output->sample_aspect_ratio}) {
    if (is_set(candidate)) return candidate;
  }
  return AVRational{0, 1};
}

void copy_common_stream_attributes(AVStream* output, const AVStream* source) {
  if (output == nullptr || source == nullptr) return;
  output->disposition = source->disposition;
  output->avg_frame_rate = source->avg_frame_rate;
  output->sample_aspect_ratio = source->sample_aspect_ratio;
  if (output->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
    const AVRational ratio = chosen_sample_aspect_ratio(output, source);
    output->sample_aspect_ratio = ratio;
    output->codecpar->sample_aspect_ratio = ratio;
  }
  av_dict_copy(&output->metadata, source->metadata, 0);
}

void copy_stream_attributes(AVStream* output, const AVStream* source) {
  if (output == nullptr || source == nullptr) return;
  copy_common_stream_attributes(output, source);
  if (const AVDictionaryEntry* created = av_dict_get(source->metadata, "creation_time", nullptr, 0)) {
    av_dict_set(&output->metadata, kSourceCreationTimeKey, created->value, 0);
  }
}

void copy_chapters(AVFormatContext* output, const AVFormatContext* source) {
  if (output == nullptr || source == nullptr) return;
  for (unsigned i = 0; i < source->nb_chapters; ++i) {
    // A chapter that cannot be allocated is left out; the audits count chapters.
    const AVChapter* from = source->chapters[i];
    ffmpeg::append_output_chapter(output, from->id, from->time_base, from->start, from->end, from->metadata);
  }
}

}  // namespace veltrane::media::copy
