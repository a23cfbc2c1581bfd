/*
 * Filters per-track statistics out of metadata while copying it from one dictionary to another.
 * The copy asks the key test about each entry, and the test ignores letter case and anything from
 * the first '-' on, so "BPS-eng" is dropped like "bps".
 */
#include "media/foundation/ffmpeg/statistics_tags.h"

#include <algorithm>
#include <cctype>
#include <iterator>

extern "C" {
#include <libavutil/dict.h>
}

namespace veltrane::media::ffmpeg {
namespace {

bool same_letters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool is_statistics_tag(std::string_view key) {
  // FFmpeg's Matroska reader appends the tag's language after a '-'.
  const std::string_view name = key.substr(0, key.find('-'));
  // Something must follow the 12-character prefix: a bare "_STATISTICS_" is not matched here.
  if (name.size() > 12 && same_letters(name.substr(0, 12), "_STATISTICS_")) return true;
  constexpr std::string_view kCounted[] = {"BPS", "DURATION", "NUMBER_OF_FRAMES", "NUMBER_OF_BYTES"};
  return std::any_of(std::begin(kCounted), std::end(kCounted),
                     [name](std::string_view tag) { return same_letters(name, tag); });
}

int copy_metadata_without_statistics(AVDictionary** to, const AVDictionary* from) {
  const AVDictionaryEntry* entry = nullptr;
  // The empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous entry
  // continues the walk.
  while ((entry = av_dict_get(from, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    if (is_statistics_tag(entry->key)) continue;
    // Entries already copied stay in the target when a later one fails.
    if (const int status = av_dict_set(to, entry->key, entry->value, 0); status < 0) return status;
  }
  return 0;
}

}  // namespace veltrane::media::ffmpeg
