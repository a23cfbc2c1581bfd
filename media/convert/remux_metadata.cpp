/*
 * Fills an output context with container tags and chapters before it is muxed, then compares a
 * context read back from the written file with what was asked. Chapters come in two steps: the
 * input's are copied when no list is given, then requested times are merged in, sorted, closed up
 * and numbered. Both halves compare chapter starts in whole milliseconds, so the set-up and the
 * check have to round alike. Nothing is kept between calls: the state lives in the FFmpeg contexts
 * and in the start list the caller hands to the check.
 */
#include "media/convert/remux_metadata.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "media/foundation/ffmpeg/output_chapters.h"
#include "media/foundation/ffmpeg/statistics_tags.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

namespace veltrane::media::convert {
namespace {

constexpr AVRational kMilliseconds{1, 1000};

bool apple(OutputContainer container) { return is_apple_container(container); }

// Missing, empty, or "Chapter " followed by digits only: a generated title.
bool generated_title(const AVDictionaryEntry* entry) {
  // "Chapter 7" counts as generated and may be renumbered; "Chapter 7b" and a bare "Chapter " with
  // nothing after it are kept as real titles.
  if (entry == nullptr || entry->value[0] == '\0') return true;
  const std::string title = entry->value;
  const std::string prefix = "Chapter ";
  if (title.size() <= prefix.size() || title.compare(0, prefix.size(), prefix) != 0) return false;
  return title.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

// "Chapter 01", "Chapter 02", ...: at least two digits.
std::string numbered_title(std::size_t number) {
  std::string title = "Chapter ";
  if (number < 10) title += '0';
  title += std::to_string(number);
  return title;
}

// Rounds to the nearest millisecond: 60 ticks of 1/90000 are 0.67 ms and give 1.
std::int64_t start_ms(const AVChapter* chapter) { return av_rescale_q(chapter->start, chapter->time_base, kMilliseconds); }

bool starts_at_zero(const AVFormatContext* output) {
  for (unsigned i = 0; i < output->nb_chapters; ++i) {
    if (start_ms(output->chapters[i]) <= 0) return true;
  }
  return false;
}

// The MP4 muxer writes a chapter track sample only for a chapter with a
// "title" entry: an untitled one would vanish and its time go to the one
// before. An empty title keeps it.
bool keep_in_chapter_track(AVChapter* chapter) {
  return av_dict_get(chapter->metadata, "title", nullptr, 0) != nullptr ||
         av_dict_set(&chapter->metadata, "title", "", 0) >= 0;
}

// The MP4 muxer's chapter track always begins at 0 with its first sample,
// whatever that chapter's start: the first chapter would read back at 0. An
// untitled chapter from 0 to the earliest start keeps every start in place.
bool lead_with_chapter_at_zero(AVFormatContext* output) {
  // Needs at least one chapter, which the caller checks. The minimum is taken over all of them
  // because copied chapters need not be in order of start.
  std::int64_t first_ms = start_ms(output->chapters[0]);
  for (unsigned i = 1; i < output->nb_chapters; ++i) first_ms = std::min(first_ms, start_ms(output->chapters[i]));
  if (ffmpeg::append_output_chapter(output, 0, kMilliseconds, 0, first_ms, nullptr) < 0) return false;
  // The new chapter was appended last; the rotation brings it to the front and keeps the others in
  // order: A, B, Z becomes Z, A, B.
  std::rotate(output->chapters, output->chapters + output->nb_chapters - 1, output->chapters + output->nb_chapters);
  // MP4 and MOV store no chapter identifiers; numbered in order, they stay unique.
  for (unsigned i = 0; i < output->nb_chapters; ++i) output->chapters[i]->id = i;
  return keep_in_chapter_track(output->chapters[0]);
}

}  // namespace

bool chapters_preserved(OutputContainer container) {
  return container == OutputContainer::matroska || apple(container);
}

int apply_remux_metadata(AVFormatContext* output, const AVFormatContext* input, OutputContainer container,
                         const MetadataPairs& pairs, const MpegTsMuxOptions& options) {
  int status = ffmpeg::copy_metadata_without_statistics(&output->metadata, input->metadata);
  for (const auto& [key, value] : pairs) {
    if (status < 0) return status;
    if (key.empty()) continue;
    // A null value makes av_dict_set delete the key, where an empty string would be stored as an
    // empty tag.
    status = av_dict_set(&output->metadata, key.c_str(), value.empty() ? nullptr : value.c_str(), 0);
  }
  // The loop looks at the status only before the next pair, so a failure on the last pair is
  // caught here and returned.
  if (status >= 0 && is_transport_container(container)) {
    status = apply_transport_stream_metadata(output, options);
  }
  return status;
}

const char* apply_remux_chapters(AVFormatContext* output, const AVFormatContext* input, OutputContainer container,
                                 const std::vector<std::int64_t>& extra_chapter_us,
                                 const std::vector<ContainerChapter>* chapters, std::int64_t shift_us) {
  if (!chapters_preserved(container)) return nullptr;
  if (chapters == nullptr) {
    for (unsigned i = 0; i < input->nb_chapters; ++i) {
      const AVChapter* from = input->chapters[i];
      const std::int64_t shift = av_rescale_q(shift_us, AVRational{1, 1000000}, from->time_base);
      // A chapter that began before the shifted start is cut at 0. With a 1/1000 time base and a
      // shift of 2 s, 1500 to 5000 becomes 0 to 3000; if the input lasts 4 s, MP4 and MOV then end
      // it at 2000.
      const std::int64_t start = std::max<std::int64_t>(from->start - shift, 0);
      std::int64_t end = std::max(from->end - shift, start + 1);
      // The MP4 chapter track lasts until the last chapter's end, and the
      // file with it: an end past the media would lengthen the file.
      if (apple(container) && input->duration > 0) {
        const std::int64_t media_end =
            av_rescale_q(input->duration, AVRational{1, AV_TIME_BASE}, from->time_base) - shift;
        end = std::max(std::min(end, media_end), start < INT64_MAX ? start + 1 : start);
      }
      if (ffmpeg::append_output_chapter(output, from->id, from->time_base, start, end, from->metadata) < 0) {
        continue;
      }
      if (apple(container) && !keep_in_chapter_track(output->chapters[output->nb_chapters - 1])) {
        return "chapter allocation failed";
      }
    }
    if (apple(container) && output->nb_chapters > 0 && !starts_at_zero(output)) {
      if (!lead_with_chapter_at_zero(output)) return "chapter allocation failed";
    }
  }
  // A null list and an empty one differ: with null and no extra times the copied chapters stay as
  // they are, while an empty list means the input's chapters are left out.
  if (extra_chapter_us.empty() && chapters == nullptr) return nullptr;

  std::vector<std::int64_t> requested = extra_chapter_us;
  if (chapters != nullptr) {
    for (const ContainerChapter& chapter : *chapters) requested.push_back(chapter.start_us);
  }
  // Added last so that a requested chapter within the first millisecond is placed first and keeps
  // its title; this 0 is then dropped as taken.
  if (!requested.empty() && apple(container)) requested.push_back(0);
  const std::int64_t duration_ms = input->duration > 0 ? input->duration / 1000 : 0;
  for (const std::int64_t t : requested) {
    // An unknown duration leaves only the lower bound in force. Chapters appended before a refusal
    // stay in the output context.
    if (t < 0 || (input->duration > 0 && t >= input->duration)) return "chapter time outside output duration";
    const std::int64_t start = t / 1000;
    bool taken = false;
    for (unsigned i = 0; i < output->nb_chapters && !taken; ++i) taken = start_ms(output->chapters[i]) == start;
    // Requests in the same millisecond give one chapter, the first winning: 1500000 and 1500900
    // both start at 1500. A copied input chapter there wins too.
    if (taken) continue;
    AVDictionary* metadata = nullptr;
    if (chapters != nullptr) {
      for (const ContainerChapter& chapter : *chapters) {
        if (chapter.start_us != t || chapter.title.empty()) continue;
        if (av_dict_set(&metadata, "title", chapter.title.c_str(), 0) < 0) return "chapter allocation failed";
        break;
      }
    }
    // A provisional end, which only the chapter that sorts last keeps. The extra millisecond
    // covers an unknown duration and a start in the last partial millisecond: 1000200 of 1000500
    // us runs from 1000 to 1001.
    const std::int64_t end = std::max(duration_ms, start + 1);
    const int status = ffmpeg::append_output_chapter(output, output->nb_chapters, kMilliseconds, start, end, metadata);
    av_dict_free(&metadata);
    if (status < 0) return "chapter allocation failed";
  }

  AVChapter** first = output->chapters;
  AVChapter** last = output->chapters + output->nb_chapters;
  if (output->nb_chapters > 1) {
    // Copied chapters keep their source's time base while requested ones use milliseconds, so raw
    // starts cannot be compared directly.
    std::stable_sort(first, last, [](const AVChapter* a, const AVChapter* b) {
      return av_compare_ts(a->start, a->time_base, b->start, b->time_base) < 0;
    });
  }
  for (unsigned i = 0; i < output->nb_chapters; ++i) {
    AVChapter* chapter = output->chapters[i];
    chapter->id = i;
    if (i + 1 < output->nb_chapters) {
      const AVChapter* next = output->chapters[i + 1];
      // Each chapter ends where the next begins, which removes gaps and overlaps; the start is
      // converted because neighbours may differ in time base.
      chapter->end = av_rescale_q(next->start, next->time_base, chapter->time_base);
    }
    // An inserted chapter moves the later numbers: "Chapter 01" and "Chapter 02" with one added
    // between them become 01, 02 and 03. A real title stays but still uses up its number.
    if (generated_title(av_dict_get(chapter->metadata, "title", nullptr, 0)) &&
        av_dict_set(&chapter->metadata, "title", numbered_title(i + 1).c_str(), 0) < 0) {
      return "chapter allocation failed";
    }
  }
  return nullptr;
}

MetadataCheck check_remux_metadata(const AVFormatContext* written, const MetadataPairs& pairs) {
  MetadataCheck check;
  check.requested = pairs.size();
  for (const auto& [key, value] : pairs) {
    if (key.empty()) continue;
    const AVDictionaryEntry* entry = av_dict_get(written->metadata, key.c_str(), nullptr, 0);
    // A pair with an empty value asked for removal, so it matches when the key is absent.
    if (value.empty() ? entry == nullptr : (entry != nullptr && value == entry->value)) ++check.matched;
  }
  return check;
}

std::vector<std::int64_t> chapter_starts_ms(const AVFormatContext* context) {
  std::vector<std::int64_t> starts;
  for (unsigned i = 0; i < context->nb_chapters; ++i) starts.push_back(start_ms(context->chapters[i]));
  return starts;
}

bool requested_chapters_match(const AVFormatContext* written, OutputContainer container,
                              const std::vector<std::int64_t>& written_starts_ms,
                              const std::vector<std::int64_t>& extra_chapter_us,
                              const std::vector<ContainerChapter>* chapters) {
  if (!chapters_preserved(container)) return true;
  const std::vector<std::int64_t> starts = chapter_starts_ms(written);
  // What the muxer was given must come back, each chapter at its own start.
  if (starts != written_starts_ms) return false;
  if (chapters != nullptr) {
    std::vector<std::int64_t> expected;
    // Repeats the steps that placed the chapters: the same truncation to milliseconds, the added
    // 0, and one entry per millisecond. A list at 1500000 and 1500900 us expects 0 and 1500 in
    // MP4.
    for (const ContainerChapter& chapter : *chapters) expected.push_back(chapter.start_us / 1000);
    if (!chapters->empty() && apple(container)) expected.push_back(0);
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    if (starts != expected) return false;
  }
  // Presence is enough here, since without a list the input's own chapters stand among the extra
  // ones.
  for (const std::int64_t t : extra_chapter_us) {
    if (std::find(starts.begin(), starts.end(), t / 1000) == starts.end()) return false;
  }
  return true;
}

}  // namespace veltrane::media::convert
