/*
 * Turns a decoded frame index into JSON text and back, in pieces, so that neither direction needs
 * the whole text in memory. The text has a fixed order: header members, key frame list, then the
 * frame records, whose members are written and read through one shared table. The writer hands
 * finished pieces to a sink. The reader is fed pieces cut anywhere, moves through its stages as
 * complete parts arrive, and gives up the index only after the closing brace; a failure at any
 * stage is final.
 */
#include "media/index/decoded_frame_index.h"

#include <algorithm>
#include <limits>
#include <variant>

#include "core/json_reader.h"
#include "core/json_text.h"
#include "media/index/frame_pts_payload.h"

namespace veltrane::media::index {
namespace {

constexpr std::string_view full_schema = "video-frame-index-v2";
constexpr std::string_view sample_schema = "video-frame-index-sample-v1";
// The reader accepts exactly this number, so raising it makes texts written earlier unreadable.
constexpr std::int64_t revision = 5;

using R = DecodedFrameRecord;
using Field = std::variant<std::int64_t R::*, std::uint64_t R::*, bool R::*, std::string R::*>;

struct RecordMember {
  std::string_view name;
  Field field;
};

// The record members in written order: the writer and the reader both walk this table.
const RecordMember record_members[] = {
    {"stream_index", &R::stream_index},
    {"packet_number", &R::packet_number},
    {"file_position", &R::file_position},
    {"packet_size", &R::packet_size},
    {"pts", &R::pts},
    {"dts", &R::dts},
    {"duration", &R::duration},
    {"time_base_num", &R::time_base_num},
    {"time_base_den", &R::time_base_den},
    {"display_frame", &R::display_frame},
    {"frame_type", &R::frame_type},
    {"container_key", &R::container_key},
    {"vcl_nal_type", &R::vcl_nal_type},
    {"vcl_type", &R::vcl_type},
    {"random_access_type", &R::random_access_type},
    {"parameter_sets_in_band", &R::parameter_sets_in_band},
    {"parameter_set_hash", &R::parameter_set_hash},
    {"rpu_count", &R::rpu_count},
    {"gop_number", &R::gop_number},
    {"closed_gop", &R::closed_gop},
    {"dependency_safe", &R::dependency_safe},
    {"requires_leading_frames", &R::requires_leading_frames},
    {"discardable_leading", &R::discardable_leading},
    {"decode_start_packet", &R::decode_start_packet},
    {"pixel_format", &R::pixel_format},
    {"width", &R::width},
    {"height", &R::height},
    {"color_range", &R::color_range},
    {"color_primaries", &R::color_primaries},
    {"color_transfer", &R::color_transfer},
    {"color_matrix", &R::color_matrix},
    {"sar_num", &R::sar_num},
    {"sar_den", &R::sar_den},
    {"interlaced", &R::interlaced},
    {"mastering_hash", &R::mastering_hash},
    {"cll_hash", &R::cll_hash},
    {"hdr10_plus_hash", &R::hdr10_plus_hash},
    {"dovi_rpu_hash", &R::dovi_rpu_hash},
    {"a53_caption_hash", &R::a53_caption_hash},
    {"a53_caption_bytes", &R::a53_caption_bytes},
    {"a53_caption_data", &R::a53_caption_data},
    {"decode_corrupt", &R::decode_corrupt},
};
constexpr std::size_t record_member_count = std::size(record_members);
// read_record marks the members it has seen in one 64-bit word, a bit for each table row.
static_assert(record_member_count <= 64);

struct Appender {
  std::string& out;
  const R& record;
  // FFmpeg's unset decode time (one the container does not give) is written null.
  void operator()(std::int64_t R::*field) const {
    if (field == &R::dts && record.*field == std::numeric_limits<std::int64_t>::min()) {
      out += "null";
    } else {
      core::append_json_integer(out, record.*field);
    }
  }
  void operator()(std::uint64_t R::*field) const { core::append_json_unsigned(out, record.*field); }
  void operator()(bool R::*field) const { core::append_json_bool(out, record.*field); }
  void operator()(std::string R::*field) const {
    out += '"';
    out += core::json_escape(record.*field);
    out += '"';
  }
};

// The reading counterpart of Appender: it takes the next JSON value as the type of the given
// member, and returns false when the value does not fit.
struct Reader {
  core::JsonReader& reader;
  R& record;
  bool operator()(std::int64_t R::*field) const {
    // Null is tried for the decode time alone and gives back the minimum value that Appender
    // writes as null, so an unset time survives the round trip.
    if (field == &R::dts && reader.null()) {
      record.*field = std::numeric_limits<std::int64_t>::min();
      return true;
    }
    return assign(record.*field, reader.integer());
  }
  bool operator()(std::uint64_t R::*field) const { return assign(record.*field, reader.unsigned_integer()); }
  bool operator()(bool R::*field) const { return assign(record.*field, reader.boolean()); }
  bool operator()(std::string R::*field) const { return assign(record.*field, reader.string()); }

  // Value is deduced from both arguments, so the reader's result must have the member's exact
  // type. A failed read leaves the target as it was.
  template <typename Value>
  static bool assign(Value& target, std::optional<Value> value) {
    if (!value) return false;
    target = std::move(*value);
    return true;
  }
};

void append_record(std::string& out, const R& record) {
  out += '{';
  for (std::size_t i = 0; i < record_member_count; ++i) {
    if (i > 0) out += ',';
    out += '"';
    out += record_members[i].name;
    out += "\":";
    std::visit(Appender{out, record}, record_members[i].field);
  }
  out += '}';
}

// One record object. Members come in written order in our own texts, so the
// next expected member is tried first; each member at most once.
bool read_record(core::JsonReader& reader, R& record) {
  std::uint64_t seen = 0;
  std::size_t next = 0;
  // These flags let a caller tell an absent member from one that holds its default. Absence is not
  // refused here: a missing member keeps what the record held before.
  record.has_frame_type = false;
  record.has_decode_corrupt = false;
  return reader.object([&](std::string_view name) {
    // record_member_count stands for "not found". If member 4 is expected but member 6 comes, the
    // scan finds 6 and member 7 is expected next, so a skipped member costs one search and not one
    // for each member after it.
    std::size_t at = next < record_member_count && record_members[next].name == name ? next : record_member_count;
    for (std::size_t i = 0; at == record_member_count && i < record_member_count; ++i)
      if (record_members[i].name == name) at = i;
    // An unknown name and a repeated one both refuse the record.
    if (at == record_member_count || (seen & (1ull << at)) != 0) return false;
    seen |= 1ull << at;
    next = at + 1;
    if (name == "frame_type") record.has_frame_type = true;
    if (name == "decode_corrupt") record.has_decode_corrupt = true;
    return std::visit(Reader{reader, record}, record_members[at].field);
  });
}

// Reads the header members; stops before "keyframes" (true) and leaves the
// reader there. False for a text that is not a header of ours.
bool read_header(core::JsonReader& reader, DecodedIndexHeader& header) {
  if (!reader.consume('{')) return false;
  bool schema_seen = false;
  bool revision_seen = false;
  // Held outside the header until the loop ends, so that an incomplete set of timing members can
  // be told from none.
  std::optional<std::uint64_t> warmup;
  std::optional<std::uint64_t> timed;
  std::optional<std::int64_t> nanoseconds;
  const auto string = [&] { return reader.string(); };
  const auto integer = [&] { return reader.integer(); };
  const auto unsigned_integer = [&] { return reader.unsigned_integer(); };
  while (true) {
    // The loop depends on this test leaving the reader in place when another name comes, as the
    // next line reads that name again.
    if (reader.peek('"') && reader.key("keyframes")) break;
    const auto name = reader.key();
    if (!name) return false;
    bool ok = false;
    if (*name == "schema") {
      const auto schema = reader.string();
      // A repeated schema member is refused even if it has the same value; the revision below is
      // treated alike.
      ok = !schema_seen && (schema == full_schema || schema == sample_schema);
      schema_seen = true;
      header.sample = schema == sample_schema;
    } else if (*name == "indexer_revision") {
      ok = !revision_seen && reader.integer() == revision;
      revision_seen = true;
    } else if (*name == "source_uuid") {
      ok = core::read_member_once(header.source_uuid, string);
    } else if (*name == "video_stream") {
      ok = core::read_member_once(header.video_stream, integer);
    } else if (*name == "codec") {
      ok = core::read_member_once(header.codec, string);
    } else if (*name == "time_base_num") {
      ok = core::read_member_once(header.time_base_num, integer);
    } else if (*name == "time_base_den") {
      ok = core::read_member_once(header.time_base_den, integer);
    } else if (*name == "index_decoder") {
      ok = core::read_member_once(header.index_decoder, string);
    } else if (*name == "index_backend") {
      ok = core::read_member_once(header.index_backend, string);
    } else if (*name == "hardware_active") {
      ok = core::read_member_once(header.hardware_active, [&] { return reader.boolean(); });
    } else if (*name == "packet_count") {
      ok = core::read_member_once(header.packet_count, unsigned_integer);
    } else if (*name == "frame_count") {
      ok = core::read_member_once(header.frame_count, unsigned_integer);
    } else if (*name == "timing_warmup_frames") {
      ok = core::read_member_once(warmup, unsigned_integer);
    } else if (*name == "timing_frames") {
      ok = core::read_member_once(timed, unsigned_integer);
    } else if (*name == "timing_nanoseconds") {
      ok = core::read_member_once(nanoseconds, integer);
    }
    // An unknown name leaves ok false and ends here. The comma is required after every member
    // because the key frame list has to follow.
    if (!ok || !reader.consume(',')) return false;
  }
  // Schema and revision are the only members required here; the others stay empty in the header
  // when the text lacks them.
  if (!schema_seen || !revision_seen) return false;
  // Timing comes as all three members or none, and only in a sample's text.
  if (warmup || timed || nanoseconds) {
    if (!header.sample || !warmup || !timed || !nanoseconds) return false;
    header.timing = DecodedSampleTiming{*warmup, *timed, *nanoseconds};
  }
  return true;
}

}  // namespace

// Stops with false as soon as the sink refuses a piece, so the sink may then hold an unfinished
// text. Pieces have to be joined in the order given.
bool write_json(const DecodedFrameIndex& index, const TextSink& sink) {
  const DecodedIndexHeader& h = index.header;
  // Handed on in pieces of about this size: a long source's text is never held whole.
  constexpr std::size_t piece = 256 * 1024;
  std::string out;
  // The spare room lets the record that crosses the limit be appended, as a rule, without the
  // buffer growing.
  out.reserve(piece + 4096);
  out += "{\"schema\":\"";
  out += h.sample ? sample_schema : full_schema;
  out += "\",\"indexer_revision\":";
  core::append_json_integer(out, revision);
  out += ",\"source_uuid\":";
  // Missing header values are written as empty text, zero or false, so they read back as present.
  out += core::json_quote(h.source_uuid.value_or(""));
  out += ",\"video_stream\":";
  core::append_json_integer(out, h.video_stream.value_or(0));
  out += ",\"codec\":";
  out += core::json_quote(h.codec.value_or(""));
  out += ",\"time_base_num\":";
  core::append_json_integer(out, h.time_base_num.value_or(0));
  out += ",\"time_base_den\":";
  core::append_json_integer(out, h.time_base_den.value_or(0));
  out += ",\"index_decoder\":";
  out += core::json_quote(h.index_decoder.value_or(""));
  out += ",\"index_backend\":";
  out += core::json_quote(h.index_backend.value_or(""));
  out += ",\"hardware_active\":";
  core::append_json_bool(out, h.hardware_active.value_or(false));
  out += ",\"packet_count\":";
  core::append_json_unsigned(out, h.packet_count.value_or(0));
  out += ",\"frame_count\":";
  // Counted from the records and not taken from the header, since finish() refuses a text whose
  // count differs from its records.
  core::append_json_unsigned(out, index.frames.size());
  // Timing belongs on a sample's index only: read_header refuses it under the full schema.
  if (h.timing) {
    out += ",\"timing_warmup_frames\":";
    core::append_json_unsigned(out, h.timing->warmup_frames);
    out += ",\"timing_frames\":";
    core::append_json_unsigned(out, h.timing->frames);
    out += ",\"timing_nanoseconds\":";
    core::append_json_integer(out, h.timing->nanoseconds);
  }
  out += ",\"keyframes\":";
  append_json_list(out, index.keyframes);
  out += ",\"frames\":[";
  // One record is reused for all frames, filled anew by each read.
  DecodedFrameRecord record;
  for (std::size_t i = 0; i < index.frames.size(); ++i) {
    if (i > 0) out += ',';
    index.frames.read(i, record);
    append_record(out, record);
    // Tested after a whole record, so pieces end between records and may run somewhat over the
    // limit. The header and the complete key frame list are always in the first piece.
    if (out.size() >= piece) {
      if (!sink(out)) return false;
      out.clear();
    }
  }
  out += "]}";
  return sink(out);
}

std::string to_json(const DecodedFrameIndex& index) {
  std::string out;
  // A rough estimate to avoid regrowth: 10 key frames and 1000 frames reserve 512 + 80 + 800000
  // bytes. The sink below never refuses, so the result of write_json needs no check.
  out.reserve(512 + index.keyframes.size() * 8 + index.frames.size() * 800);
  write_json(index, [&](std::string_view piece) {
    out += piece;
    return true;
  });
  return out;
}

// Needs only the start of a text, up to and including the "keyframes" key; what follows is not
// looked at.
std::optional<DecodedIndexHeader> read_decoded_index_header(std::string_view text) {
  core::JsonReader reader(text);
  DecodedIndexHeader header;
  if (!read_header(reader, header)) return std::nullopt;
  return header;
}

std::optional<DecodedFrameIndex> read_decoded_frame_index(std::string_view text) {
  DecodedIndexReader reader(text.size());
  // The result can be dropped: a failure stays in the reader's stage, and finish() then returns
  // empty.
  reader.feed(text);
  return reader.finish();
}

bool DecodedIndexReader::feed(std::string_view piece) {
  if (stage_ == Stage::failed) return false;
  std::size_t used = 0;
  if (pending_.empty()) {
    // Read straight from the piece; only its unread end is kept.
    read_available(piece, used);
    pending_.assign(piece.substr(used));
  } else {
    // The kept end and the new piece are joined first, so a record cut between two pieces is read
    // as one.
    pending_ += piece;
    read_available(pending_, used);
    pending_.erase(0, used);
  }
  // A header is a few kilobytes and a record well under one: more means a text that is not ours.
  constexpr std::size_t longest_wait = 64u << 20;
  // The limit applies to what is left unread, not to the size of a piece: a larger piece passes if
  // its records are complete.
  if (pending_.size() > longest_wait) stage_ = Stage::failed;
  return stage_ != Stage::failed;
}

// `used` moves only past parts that were read completely. When the data runs out inside a part,
// the function returns with `used` before it, and the same bytes are offered again with more
// behind them.
void DecodedIndexReader::read_available(std::string_view data, std::size_t& used) {
  constexpr std::string_view list_start = "\"frames\":[";
  while (stage_ != Stage::failed) {
    if (stage_ == Stage::header) {
      // The header and key frame list end at the records' list: read them in one go.
      const std::size_t at = data.find(list_start);
      if (at == std::string_view::npos) return;
      core::JsonReader reader(data.substr(0, at + list_start.size()));
      if (!read_header(reader, index_.header) || !read_json_list(reader, index_.keyframes) || !reader.consume(',') ||
          !reader.key("frames") || !reader.consume('[') || !reader.finished()) {
        stage_ = Stage::failed;
        return;
      }
      used = at + list_start.size();
      stage_ = Stage::first_record;
    } else if (stage_ == Stage::first_record || stage_ == Stage::next_record) {
      if (used >= data.size()) return;
      // Accepted in both stages, so an empty list is valid. A comma before the bracket is not, as
      // a record must follow a comma.
      if (data[used] == ']') {
        ++used;
        stage_ = Stage::list_end;
        continue;
      }
      // The comma is skipped but not yet counted as used, so it stays with an unfinished record.
      // With a comma at 100 and a record of 800 bytes, the record starts at 101 and `used` becomes
      // 901.
      const std::size_t start = stage_ == Stage::next_record ? used + 1 : used;
      if (stage_ == Stage::next_record && data[used] != ',') {
        stage_ = Stage::failed;
        return;
      }
      if (start >= data.size()) return;
      // The record must follow directly: even a space between records fails the text.
      if (data[start] != '{') {
        stage_ = Stage::failed;
        return;
      }
      const std::size_t size = ObjectScan{}.feed(data.substr(start));
      if (size == std::string_view::npos) return;  // the record goes on in the next piece
      core::JsonReader reader(data.substr(start, size));
      // A fresh record each time, so members absent from this one do not carry over from the
      // record before.
      DecodedFrameRecord record;
      if (!read_record(reader, record) || !reader.finished()) {
        stage_ = Stage::failed;
        return;
      }
      index_.frames.push_back(record);
      used = start + size;
      stage_ = Stage::next_record;
    } else if (stage_ == Stage::list_end) {
      if (used >= data.size()) return;
      if (data[used] != '}') {
        stage_ = Stage::failed;
        return;
      }
      ++used;
      stage_ = Stage::done;
    } else {
      // Nothing may follow the closing brace, not even a line break.
      if (used < data.size()) stage_ = Stage::failed;  // bytes after the index
      return;
    }
  }
}

std::optional<DecodedFrameIndex> DecodedIndexReader::finish() {
  if (stage_ != Stage::done || !pending_.empty()) return std::nullopt;
  // The header's count is optional, and an absent one never equals a number, so a full read
  // requires it although read_header does not.
  if (index_.header.frame_count != index_.frames.size()) return std::nullopt;
  stage_ = Stage::failed;  // the index is handed over once
  return std::move(index_);
}

}  // namespace veltrane::media::index
