/*
 * Turns a timestamp payload into one line of JSON and back. The writer emits the members in one
 * fixed order and the reader asks for them in that same order, so a change to one needs the
 * matching change in the other. Optional members are left out when empty, and the reader tries
 * each at its own place. Reading ends with checks across the values: the count must match the list
 * and the timeline must be valid.
 */
#include "media/index/frame_pts_payload.h"

#include <type_traits>

extern "C" {
#include <libavutil/avutil.h>
}

#include "core/json_text.h"

namespace veltrane::media::index {
namespace {

constexpr std::string_view schema = "video-frame-pts-index-v2";
// Written into each payload and compared for equality on reading, so raising it makes texts with
// the former number unreadable and their indexes have to be built again.
constexpr std::int64_t revision = 6;
constexpr std::string_view packet_method = "packet-presentation-order";
constexpr std::string_view decoded_method = "decoded-presentation-order";

template <typename Value>
bool read_list(core::JsonReader& reader, std::vector<Value>& values) {
  // Emptied first and filled while reading, so after a failure the list may hold the elements
  // before the bad one; go by the result, not by the contents.
  values.clear();
  return reader.array([&] {
    std::optional<Value> value;
    if constexpr (std::is_signed_v<Value>)
      value = reader.integer();
    else
      value = reader.unsigned_integer();
    if (!value) return false;
    values.push_back(*value);
    return true;
  });
}

template <typename Value>
void append_list(std::string& out, std::span<const Value> values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    if constexpr (std::is_signed_v<Value>)
      core::append_json_integer(out, values[i]);
    else
      core::append_json_unsigned(out, values[i]);
  }
  out += ']';
}

}  // namespace

void append_json_list(std::string& out, std::span<const std::int64_t> values) { append_list(out, values); }
void append_json_list(std::string& out, std::span<const std::uint64_t> values) { append_list(out, values); }

bool read_json_list(core::JsonReader& reader, std::vector<std::int64_t>& values) { return read_list(reader, values); }
bool read_json_list(core::JsonReader& reader, std::vector<std::uint64_t>& values) {
  return read_list(reader, values);
}

bool valid_timeline(std::span<const std::int64_t> pts) {
  for (std::size_t i = 0; i < pts.size(); ++i) {
    // AV_NOPTS_VALUE is the lowest 64-bit value, so the order test alone would let it pass in
    // first place. {0, 1001, 2002} is valid, {0, 1001, 1001} fails at i = 2, and an empty list is
    // valid.
    if (pts[i] == AV_NOPTS_VALUE || (i > 0 && pts[i] <= pts[i - 1])) return false;
  }
  return true;
}

std::string to_json(const FramePtsPayload& payload) {
  std::string out;
  out.reserve(256 + payload.pts.size() * 12);
  out += "{\"schema\":\"";
  out += schema;
  out += "\",\"indexer_revision\":";
  core::append_json_integer(out, revision);
  out += ",\"source_uuid\":";
  out += core::json_quote(payload.source_uuid);
  if (payload.video_stream) {
    out += ",\"video_stream\":";
    core::append_json_integer(out, *payload.video_stream);
  }
  if (payload.av1_packet_proof) {
    out += ",\"av1_packet_proof\":";
    core::append_json_integer(out, *payload.av1_packet_proof);
  }
  out += ",\"index_method\":\"";
  out += payload.decoded ? decoded_method : packet_method;
  out += "\",\"frame_count\":";
  core::append_json_unsigned(out, payload.pts.size());
  if (payload.last_duration) {
    out += ",\"last_duration\":";
    core::append_json_integer(out, *payload.last_duration);
  }
  out += ",\"pts\":";
  append_json_list(out, payload.pts);
  out += '}';
  return out;
}

std::optional<FramePtsPayload> read_frame_pts_payload(std::string_view text) {
  core::JsonReader reader(text);
  FramePtsPayload payload;
  // An empty optional compares unequal to a value, so a failed read and a wrong schema or revision
  // are refused by the same test.
  if (!reader.consume('{') || !reader.key("schema") || reader.string() != schema || !reader.consume(',') ||
      !reader.key("indexer_revision") || reader.integer() != revision || !reader.consume(',') ||
      !reader.key("source_uuid"))
    return std::nullopt;
  auto uuid = reader.string();
  if (!uuid || !reader.consume(',')) return std::nullopt;
  payload.source_uuid = std::move(*uuid);
  // Relies on key() staying in place when the name differs, so that the next name can be tried
  // from the same position. Once the name is there, its integer is required.
  if (reader.key("video_stream")) {
    payload.video_stream = reader.integer();
    if (!payload.video_stream || !reader.consume(',')) return std::nullopt;
  }
  if (reader.key("av1_packet_proof")) {
    payload.av1_packet_proof = reader.integer();
    if (!payload.av1_packet_proof || !reader.consume(',')) return std::nullopt;
  }
  if (!reader.key("index_method")) return std::nullopt;
  const auto method = reader.string();
  if (method != packet_method && method != decoded_method) return std::nullopt;
  payload.decoded = method == decoded_method;
  if (!reader.consume(',') || !reader.key("frame_count")) return std::nullopt;
  const auto count = reader.unsigned_integer();
  // Tests that a number was read, not that it is above zero: a count of 0 with an empty list gives
  // a payload without frames.
  if (!count || !reader.consume(',')) return std::nullopt;
  if (reader.key("last_duration")) {
    payload.last_duration = reader.integer();
    if (!payload.last_duration || !reader.consume(',')) return std::nullopt;
  }
  if (!reader.key("pts") || !read_json_list(reader, payload.pts) || !reader.consume('}') || !reader.finished())
    return std::nullopt;
  if (payload.pts.size() != *count || !valid_timeline(payload.pts)) return std::nullopt;
  return payload;
}

}  // namespace veltrane::media::index
