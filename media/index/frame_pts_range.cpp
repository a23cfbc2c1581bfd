#include "media/index/frame_pts_range.h"

#include <algorithm>
#include <limits>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

#include "core/json_text.h"
#include "media/index/av1_packet_proof.h"

namespace veltrane::media {
namespace {

// The text after `key` up to the next comma; empty optional when either is missing.
std::optional<std::string_view> value_to_comma(std::string_view text, std::string_view key) {
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t begin = at + key.size();
  const std::size_t comma = text.find(',', begin);
  if (comma == std::string_view::npos) return std::nullopt;
  return text.substr(begin, comma - begin);
}

bool uniform_cadence(const std::vector<PacketPresentationTimestamp>& sorted) {
  const std::int64_t duration = sorted.front().duration;
  if (duration <= 0) return false;
  for (std::size_t p = 0; p < sorted.size(); ++p) {
    if (sorted[p].duration != duration) return false;
    if (p > 0 && static_cast<__int128>(sorted[p].pts) - sorted[p - 1].pts != duration) return false;
  }
  return true;
}

__int128 magnitude(__int128 value) { return value < 0 ? -value : value; }

}  // namespace

std::string verify_packet_presentation_order(std::vector<PacketPresentationTimestamp>& packets,
                                             std::int64_t reorder_depth) {
  std::stable_sort(packets.begin(), packets.end(),
                   [](const auto& a, const auto& b) { return a.pts < b.pts; });
  if (packets.empty()) return {};
  const bool uniform = uniform_cadence(packets);
  const auto depth = static_cast<std::uint64_t>(std::max<std::int64_t>(reorder_depth, 0));
  for (std::uint64_t p = 0; p < packets.size(); ++p) {
    if (p > 0 && packets[p - 1].pts == packets[p].pts) return "video presentation timestamps are missing or duplicated";
    const std::uint64_t d = packets[p].decode_index;
    // Read later than shown: the decoder's declared delay must cover it.
    if (d > p && d - p > depth) return "video presentation timestamps exceed the declared reorder depth";
    // Read earlier than shown by more than the delay: only a uniform cadence
    // lets the packet timestamps alone place such a frame.
    if (d < p && p - d > depth && !uniform) return "irregular presentation timing requires decoded frame mapping";
  }
  return {};
}

bool frame_pts_on_constant_grid(std::span<const std::int64_t> pts, std::int64_t start_time, Rational64 frame_rate,
                                Rational64 time_base, std::int64_t last_duration) {
  const auto in_int = [](std::int64_t value) {
    return value > 0 && value <= std::numeric_limits<int>::max();
  };
  if (!in_int(frame_rate.num) || !in_int(frame_rate.den) || !in_int(time_base.num) || !in_int(time_base.den)) {
    return false;
  }
  if (pts.empty() || pts.front() != start_time || last_duration <= 0) return false;
  const AVRational period{static_cast<int>(frame_rate.den), static_cast<int>(frame_rate.num)};
  const AVRational base{static_cast<int>(time_base.num), static_cast<int>(time_base.den)};
  const std::int64_t frame_duration = av_rescale_q(1, period, base);
  if (frame_duration < 1) return false;
  if (magnitude(static_cast<__int128>(last_duration) - frame_duration) > 1) return false;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const std::int64_t offset = av_rescale_q(static_cast<std::int64_t>(i), period, base);
    if (offset < 0) return false;
    const __int128 expected = static_cast<__int128>(start_time) + offset;
    if (expected > std::numeric_limits<std::int64_t>::max()) return false;
    if (magnitude(static_cast<__int128>(pts[i]) - expected) > 1) return false;
  }
  return true;
}

std::optional<IndexedFramePtsRange> frame_pts_range_from_index(std::string_view index, std::uint64_t first,
                                                               std::uint64_t end, bool navigation) {
  if (first >= end) return std::nullopt;
  std::string_view array_key;
  if (navigation) {
    if (index.find("\"schema\":\"worker-navigation-v1\"") == std::string_view::npos) return std::nullopt;
    if (index.find("\"navigation_revision\":5") == std::string_view::npos &&
        index.find("\"navigation_revision\":6") == std::string_view::npos) {
      return std::nullopt;
    }
    array_key = "\"frame_pts\":[";
  } else {
    if (index.find("\"schema\":\"video-frame-pts-index-v2\"") == std::string_view::npos ||
        index.find("\"indexer_revision\":6") == std::string_view::npos) {
      return std::nullopt;
    }
    array_key = "\"pts\":[";
  }
  const auto count_text = value_to_comma(index, "\"frame_count\":");
  const std::size_t array_at = index.find(array_key);
  if (!count_text || array_at == std::string_view::npos) return std::nullopt;
  const auto frame_count = core::parse_unsigned<std::uint64_t>(*count_text);
  if (!frame_count || end > *frame_count) return std::nullopt;
  // Every element takes at least two bytes: a count beyond that cannot be
  // honest, and must not size the result.
  if (*frame_count > index.size() / 2) return std::nullopt;

  IndexedFramePtsRange range;
  range.first_frame = first;
  range.frame_count = *frame_count;
  range.pts.reserve(end - first);
  std::size_t position = array_at + array_key.size();
  std::int64_t previous = 0;
  for (std::uint64_t i = 0; i < *frame_count; ++i) {
    const bool last = i + 1 == *frame_count;
    const std::size_t stop = index.find(last ? ']' : ',', position);
    if (stop == std::string_view::npos) return std::nullopt;
    const auto value = core::parse_signed<std::int64_t>(index.substr(position, stop - position));
    if (!value || *value == AV_NOPTS_VALUE || (i > 0 && *value <= previous)) return std::nullopt;
    if (i >= first && i < end) range.pts.push_back(*value);
    previous = *value;
    position = stop + 1;
  }
  return range;
}

bool packet_proof_cache_compatible(std::string_view payload) {
  if (payload.find("\"av1_packet_proof\":") == std::string_view::npos) return true;
  return payload.find("\"av1_packet_proof\":1,") != std::string_view::npos && av1_packet_proof_available();
}

std::string_view index_header_value(std::string_view text, std::string_view key) {
  std::string pattern;
  pattern.reserve(key.size() + 3);
  pattern += '"';
  pattern += key;
  pattern += "\":";
  const std::size_t at = text.find(pattern);
  if (at == std::string_view::npos) return {};
  const std::size_t begin = at + pattern.size();
  const std::size_t stop = text.find_first_of(",}", begin);
  if (stop == std::string_view::npos) return {};
  return text.substr(begin, stop - begin);
}

}  // namespace veltrane::media
