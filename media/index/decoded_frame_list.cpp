/*
 * Packs decoded frame records into narrow rows and rebuilds them on request. Storing clears the
 * members a row can hold, looks the remainder up among the combinations kept so far and leaves its
 * position as the row's link; a record that cannot be split this way is kept whole in a second
 * vector. Reading copies the linked record and lays the row's own members over it. The clearing,
 * storing and reading steps must cover the same members, or a value is lost or alike pictures stop
 * sharing.
 */
#include <functional>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "media/index/decoded_frame_index.h"

namespace veltrane::media::index {
namespace {

enum RowFlag : std::uint16_t {
  container_key = 1u << 0,
  parameter_sets_in_band = 1u << 1,
  closed_gop = 1u << 2,
  dependency_safe = 1u << 3,
  requires_leading_frames = 1u << 4,
  discardable_leading = 1u << 5,
  decode_corrupt = 1u << 6,
  has_frame_type = 1u << 7,
  has_decode_corrupt = 1u << 8,
  // Tells which vector the link points into. A row carrying this bit has no other flag set, since
  // the booleans are then read from the whole record.
  whole_record = 1u << 15,
};

// Both the cap on each vector's length and the mark for "no link": entries are added only below
// it, so no real position equals it.
constexpr std::uint32_t link_limit = std::numeric_limits<std::uint32_t>::max();

bool fits_u32(std::uint64_t value) { return value <= std::numeric_limits<std::uint32_t>::max(); }
bool fits_i32(std::int64_t value) {
  return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

std::uint16_t flag_if(bool set, RowFlag flag) { return set ? flag : 0; }

// `record` with the members a row holds cleared: what pictures alike share.
DecodedFrameRecord shared_members(DecodedFrameRecord record) {
  record.packet_number = 0;
  // The cleared value only has to be the same for all records, as read overwrites it; hence 0
  // here, not the default -1.
  record.file_position = 0;
  record.packet_size = 0;
  record.pts = 0;
  record.dts = 0;
  record.duration = 0;
  record.display_frame = 0;
  record.container_key = false;
  record.parameter_sets_in_band = false;
  record.gop_number = 0;
  record.closed_gop = false;
  record.dependency_safe = false;
  record.requires_leading_frames = false;
  record.discardable_leading = false;
  record.decode_start_packet = 0;
  record.decode_corrupt = false;
  record.has_frame_type = false;
  record.has_decode_corrupt = false;
  return record;
}

}  // namespace

// Returns the position of an equal combination, adding it if there is none, or link_limit when the
// vector is full.
std::uint32_t DecodedFrameList::intern(DecodedFrameRecord shared) {
  // Over the members that tell pictures apart; equal records always hash alike.
  std::size_t hash = 0;
  const auto mix = [&hash](const auto& value) {
    hash = (hash ^ std::hash<std::decay_t<decltype(value)>>{}(value)) * 0x100000001b3ull;
  };
  for (const std::string* text :
       {&shared.frame_type, &shared.vcl_type, &shared.random_access_type, &shared.parameter_set_hash,
        &shared.mastering_hash, &shared.cll_hash, &shared.hdr10_plus_hash, &shared.dovi_rpu_hash,
        &shared.a53_caption_hash, &shared.a53_caption_data})
    mix(*text);
  for (const std::int64_t number : {shared.stream_index, shared.time_base_den, shared.pixel_format, shared.width,
                                    shared.height, shared.color_transfer})
    mix(number);
  mix(shared.vcl_nal_type);
  mix(shared.rpu_count);
  const auto [first, last] = shared_by_hash_.equal_range(hash);
  for (auto at = first; at != last; ++at) {
    // The hash leaves out some members, such as color_range and a53_caption_bytes, so records
    // differing only there share a hash and this full comparison tells them apart.
    if (shared_[at->second] == shared) return at->second;
  }
  if (shared_.size() >= link_limit) return link_limit;
  const auto link = static_cast<std::uint32_t>(shared_.size());
  // Entries are never removed, even when set leaves one without rows, so links held by other rows
  // stay valid.
  shared_.push_back(std::move(shared));
  shared_by_hash_.emplace(hash, link);
  return link;
}

void DecodedFrameList::store(const DecodedFrameRecord& r, Row& row) {
  // A row once whole keeps its slot, so that no whole record is left unused.
  if ((row.flags & whole_record) != 0) {
    whole_[row.link] = r;
    return;
  }
  std::uint32_t link = link_limit;
  // These six are narrower in the row than in the record: packet number 4294967295 still fits,
  // 4294967296 sends the record to whole_. The 64-bit pts, dts and file_position need no check.
  if (fits_u32(r.packet_number) && fits_u32(r.display_frame) && fits_u32(r.gop_number) &&
      fits_u32(r.decode_start_packet) && fits_i32(r.packet_size) && fits_i32(r.duration)) {
    link = intern(shared_members(r));
  }
  // Reached for a number too wide and also when intern had no room for a new combination.
  if (link == link_limit) {
    if (whole_.size() >= link_limit) throw std::length_error("too many decoded frame records");
    row.link = static_cast<std::uint32_t>(whole_.size());
    row.flags = whole_record;
    whole_.push_back(r);
    return;
  }
  row.pts = r.pts;
  row.dts = r.dts;
  row.file_position = r.file_position;
  row.packet_number = static_cast<std::uint32_t>(r.packet_number);
  row.display_frame = static_cast<std::uint32_t>(r.display_frame);
  row.gop_number = static_cast<std::uint32_t>(r.gop_number);
  row.decode_start_packet = static_cast<std::uint32_t>(r.decode_start_packet);
  row.packet_size = static_cast<std::int32_t>(r.packet_size);
  row.duration = static_cast<std::int32_t>(r.duration);
  row.link = link;
  // Assigned rather than merged, so a row rewritten by set keeps no old bits.
  row.flags = flag_if(r.container_key, container_key) | flag_if(r.parameter_sets_in_band, parameter_sets_in_band) |
              flag_if(r.closed_gop, closed_gop) | flag_if(r.dependency_safe, dependency_safe) |
              flag_if(r.requires_leading_frames, requires_leading_frames) |
              flag_if(r.discardable_leading, discardable_leading) | flag_if(r.decode_corrupt, decode_corrupt) |
              flag_if(r.has_frame_type, has_frame_type) | flag_if(r.has_decode_corrupt, has_decode_corrupt);
}

DecodedFrameRecord DecodedFrameList::operator[](std::size_t at) const {
  DecodedFrameRecord r;
  read(at, r);
  return r;
}

void DecodedFrameList::read(std::size_t at, DecodedFrameRecord& r) const {
  // Unchecked: `at` must be below size(), whereas set throws std::out_of_range past the end.
  const Row& row = rows_[at];
  if ((row.flags & whole_record) != 0) {
    r = whole_[row.link];
    return;
  }
  // Replaces every member first, so nothing of the caller's previous record survives; the row's
  // values then go over the cleared ones.
  r = shared_[row.link];
  r.packet_number = row.packet_number;
  r.file_position = row.file_position;
  r.packet_size = row.packet_size;
  r.pts = row.pts;
  r.dts = row.dts;
  r.duration = row.duration;
  r.display_frame = row.display_frame;
  r.container_key = (row.flags & container_key) != 0;
  r.parameter_sets_in_band = (row.flags & parameter_sets_in_band) != 0;
  r.gop_number = row.gop_number;
  r.closed_gop = (row.flags & closed_gop) != 0;
  r.dependency_safe = (row.flags & dependency_safe) != 0;
  r.requires_leading_frames = (row.flags & requires_leading_frames) != 0;
  r.discardable_leading = (row.flags & discardable_leading) != 0;
  r.decode_start_packet = row.decode_start_packet;
  r.decode_corrupt = (row.flags & decode_corrupt) != 0;
  r.has_frame_type = (row.flags & has_frame_type) != 0;
  r.has_decode_corrupt = (row.flags & has_decode_corrupt) != 0;
}

// The new row starts with no flags, so store cannot take it for one that already owns a slot in
// whole_.
void DecodedFrameList::push_back(const DecodedFrameRecord& record) { store(record, rows_.emplace_back()); }

void DecodedFrameList::set(std::size_t at, const DecodedFrameRecord& record) { store(record, rows_.at(at)); }

// Compares rebuilt records, not rows: links depend on the order in which combinations arrived, so
// equal lists may hold different ones.
bool DecodedFrameList::operator==(const DecodedFrameList& other) const {
  if (size() != other.size()) return false;
  DecodedFrameRecord mine;
  DecodedFrameRecord theirs;
  for (std::size_t i = 0; i < size(); ++i) {
    read(i, mine);
    other.read(i, theirs);
    if (mine != theirs) return false;
  }
  return true;
}

}  // namespace veltrane::media::index
