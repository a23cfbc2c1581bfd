#pragma once
// The container metadata and chapters a remux writes, and the read-back
// checks of both. Private to this folder.

#include <cstdint>
#include <vector>

#include "media/convert/container_chapter.h"
#include "media/convert/mpegts_mux_options.h"
#include "media/convert/output_container.h"
#include "media/convert/remux_media_container.h"

struct AVFormatContext;

namespace veltrane::media::convert {

// The input's container metadata, then the pairs in order (keys compared
// without case; an empty value removes the key; an empty key is skipped),
// then the service names of a transport stream. 0 or a negative FFmpeg error.
int apply_remux_metadata(AVFormatContext* output, const AVFormatContext* input, OutputContainer container,
                         const MetadataPairs& pairs, const MpegTsMuxOptions& options);

// Chapters of Matroska, MP4 and MOV outputs: the input's when no list is
// given (in MP4 and MOV ending by the input's end, and led by an untitled
// chapter at 0 when none starts there), else one per requested millisecond
// (MP4 and MOV also at 0), sorted, numbered from 0 and titled "Chapter NN"
// where they have no title of their own. The input's own chapters come
// `shift_us` earlier, as the streams do. Null, or the refusal reason.
const char* apply_remux_chapters(AVFormatContext* output, const AVFormatContext* input, OutputContainer container,
                                 const std::vector<std::int64_t>& extra_chapter_us,
                                 const std::vector<ContainerChapter>* chapters, std::int64_t shift_us = 0);

bool chapters_preserved(OutputContainer container);

struct MetadataCheck {
  std::uint64_t requested = 0;
  std::uint64_t matched = 0;
};

MetadataCheck check_remux_metadata(const AVFormatContext* written, const MetadataPairs& pairs);

// Chapter starts in milliseconds, in the context's order.
std::vector<std::int64_t> chapter_starts_ms(const AVFormatContext* context);

// The read-back chapters start where the muxer's did (`written_starts_ms`),
// and where the list and the extra times asked.
bool requested_chapters_match(const AVFormatContext* written, OutputContainer container,
                              const std::vector<std::int64_t>& written_starts_ms,
                              const std::vector<std::int64_t>& extra_chapter_us,
                              const std::vector<ContainerChapter>* chapters);

}  // namespace veltrane::media::convert
