/*
 * Turns the sample tables of one MP4 video track into frame times, sync sample positions and a
 * time base, reading box headers and the moov payload but no coded media. scan_top_level gathers
 * the moov bytes and the mdat ranges, select_track picks the track, and parse_track checks its
 * tables against each other. Boxes and tables are views into the one moov buffer, which has to
 * outlive them. A broken rule ends in FormatError and a failed read in ReadFailure; callers get an
 * empty optional for both. The file's identity is checked last, after everything has been read.
 */
#include "media/index/mp4_sample_table.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <limits>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "media/foundation/bitstream/av1_config_record.h"
#include "media/foundation/bitstream/h264_config.h"
#include "media/foundation/bitstream/mp4_boxes.h"
#include "platform/files.h"

namespace veltrane::media::index {

namespace {

using namespace bitstream::mp4;

// The moov payload is read into memory whole, so this also bounds that allocation.
constexpr std::uint64_t max_moov_bytes = 67108864;
// Bounds the vectors built per sample. A track with one constant sample size states its count
// without a table to back it, so the box length alone would not limit it.
constexpr std::uint64_t max_samples = 1000000;
constexpr std::uint64_t max_int64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::uint32_t max_int32 = 2147483647;
constexpr std::uint32_t unit_rate = 0x10000;  // 1.0 in 16.16 fixed point

// The file could not be opened or read, or changed while it was read.
struct ReadFailure {};

void require_read(bool condition) {
  if (!condition) throw ReadFailure{};
}

// a * b when it fits in 64 bits.
std::uint64_t checked_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  require(!__builtin_mul_overflow(a, b, &product));
  return product;
}

struct MediaHeader {
  std::uint32_t timescale = 0;
  std::uint64_t duration = 0;
};

// Reads mvhd when `movie` is set, else mdhd. Both start with the same fields and differ in their
// least length; version 1 has 64-bit times, which moves the timescale from byte 12 to byte 20.
MediaHeader media_header(Bytes payload, bool movie) {
  const std::uint32_t version = version_zero_or_one(payload);
  MediaHeader header;
  if (version == 1) {
    require(payload.size() >= (movie ? 112u : 36u));
    header.timescale = u32(payload, 20);
    header.duration = u64(payload, 24);
  } else {
    require(payload.size() >= (movie ? 100u : 24u));
    header.timescale = u32(payload, 12);
    header.duration = u32(payload, 16);
  }
  // Later code divides by both timescales, so zero must not get past this point.
  require(header.timescale >= 1 && header.timescale <= max_int32);
  return header;
}

// The kept part of the track's edit list.
struct Edits {
  bool present = false;
  // h264_presentation_times takes 0 as no edit, which holds because h264_edits refuses a kept edit
  // of zero length.
  std::uint64_t segment_duration = 0;  // movie timescale; 0 without an edit
  std::uint64_t media_time = 0;        // media timescale
  std::uint64_t empty_duration = 0;    // leading empty edit, media timescale
};

// One elst entry with both versions brought to the same form: a media time of all ones, which
// marks an empty edit, becomes -1 whether it was stored in 32 or 64 bits.
struct EditEntry {
  std::uint64_t segment_duration = 0;
  std::int64_t media_time = 0;
  std::uint32_t rate = 0;
  bool media_time_all_ones = false;
};

// The caller has already checked that the whole entry lies in the payload: 20 bytes for version 1,
// 12 for version 0.
EditEntry edit_entry(Bytes payload, std::size_t offset, std::uint32_t version) {
  EditEntry entry;
  if (version == 1) {
    entry.segment_duration = u64(payload, offset);
    const std::uint64_t time = u64(payload, offset + 8);
    entry.media_time_all_ones = time == std::numeric_limits<std::uint64_t>::max();
    // Apart from all ones, a value with its top bit set would turn negative in the signed field,
    // so it is refused.
    require(entry.media_time_all_ones || time <= max_int64);
    entry.media_time = entry.media_time_all_ones ? -1 : static_cast<std::int64_t>(time);
    entry.rate = u32(payload, offset + 16);
  } else {
    entry.segment_duration = u32(payload, offset);
    const std::uint32_t time = u32(payload, offset + 4);
    entry.media_time_all_ones = time == 0xFFFFFFFFu;
    require(entry.media_time_all_ones || time <= max_int32);
    entry.media_time = entry.media_time_all_ones ? -1 : static_cast<std::int64_t>(time);
    entry.rate = u32(payload, offset + 8);
  }
  return entry;
}

// AV1: at most one plain edit that shows the whole media from its start.
Edits validate_edits(const std::vector<Box>& track, const MediaHeader& media, const MediaHeader& movie) {
  Edits edits;
  const Box* edts = optional_box(track, fourcc("edts"));
  if (edts == nullptr) return edits;
  const std::vector<Box> inside = split_boxes(edts->payload);
  require(inside.size() == 1 && inside[0].type == fourcc("elst"));
  const Bytes elst = inside[0].payload;
  const std::uint32_t version = version_zero_or_one(elst);
  require(elst.size() >= 8 && u32(elst, 4) == 1);
  // Eight bytes of version, flags and count, then exactly one entry of 20 or 12 bytes.
  require(elst.size() == (version == 1 ? 28u : 20u));
  const EditEntry entry = edit_entry(elst, 8, version);
  require(!entry.media_time_all_ones && entry.media_time == 0 && entry.rate == unit_rate);
  // The edit must last as long as the media, converted to the movie timescale and rounded either
  // way. A duration of 1001 at 30000 with a movie timescale of 1000 gives 1001000 / 30000 = 33
  // with a remainder, so 33 and 34 both pass; without a remainder just the quotient does.
  const std::uint64_t product = checked_product(media.duration, movie.timescale);
  const std::uint64_t quotient = product / media.timescale;
  const bool exact = product % media.timescale == 0;
  require(entry.segment_duration == quotient || (!exact && entry.segment_duration == quotient + 1));
  edits.present = true;
  edits.segment_duration = entry.segment_duration;
  return edits;
}

// H.264: an optional leading empty edit, then one edit with a start offset.
Edits h264_edits(const std::vector<Box>& track, const MediaHeader& media, const MediaHeader& movie) {
  Edits edits;
  const Box* edts = optional_box(track, fourcc("edts"));
  if (edts == nullptr) return edits;
  // The box list is a temporary, but the payload views the moov buffer and stays valid after the
  // list is gone.
  const Bytes elst = required_box(split_boxes(edts->payload), fourcc("elst"));
  const std::uint32_t version = version_zero_or_one(elst);
  require(elst.size() >= 8);
  const std::uint32_t entries = u32(elst, 4);
  require(entries == 1 || entries == 2);
  const std::size_t entry_size = version == 1 ? 20 : 12;
  require(elst.size() == 8 + entries * entry_size);
  std::size_t offset = 8;
  // With two entries the first has to be the empty one; it delays the start of the track and shows
  // no media.
  if (entries == 2) {
    const EditEntry empty = edit_entry(elst, offset, version);
    require(empty.media_time_all_ones && empty.rate == unit_rate);
    // The delay must convert to the media timescale without a remainder, or the frame times would
    // be off by a fraction. 500 at a movie timescale of 1000 is 45000 at 90000; 1 at 1000 would be
    // 12.8 at 12800 and is refused.
    const std::uint64_t product = checked_product(empty.segment_duration, media.timescale);
    require(product <= max_int64 && product % movie.timescale == 0);
    edits.empty_duration = product / movie.timescale;
    offset += entry_size;
  }
  const EditEntry kept = edit_entry(elst, offset, version);
  require(kept.segment_duration > 0 && kept.rate == unit_rate);
  // A start offset past the end of the media would leave nothing to show.
  require(!kept.media_time_all_ones && kept.media_time >= 0 &&
          static_cast<std::uint64_t>(kept.media_time) <= media.duration);
  edits.present = true;
  edits.segment_duration = kept.segment_duration;
  edits.media_time = static_cast<std::uint64_t>(kept.media_time);
  return edits;
}

// ---- the file ----

class Mp4File {
 public:
  // Reads through `held` when the caller holds the file open, else opens the name.
  Mp4File(const std::filesystem::path& path, const platform::ReadOnlyFile* held) : path_(path), file_(held) {
    if (file_ == nullptr) {
      owned_ = platform::ReadOnlyFile::open(path);
      require_read(owned_.has_value());
      file_ = &*owned_;
      file_->advise_random_access();
    }
    // Taken before the first read, as the state that check_identity compares with at the end.
    const auto state = file_->state();
    require_read(state.has_value());
    opened_ = *state;
  }

  std::uint64_t size() const { return opened_.size; }

  // Allocates `count` bytes before reading, so callers bound the count first. A short read is a
  // failure, never a shorter result.
  std::vector<std::uint8_t> read(std::uint64_t offset, std::uint64_t count) const {
    std::vector<std::uint8_t> bytes(count);
    const auto got = file_->read_at(offset, reinterpret_cast<char*>(bytes.data()), bytes.size());
    require_read(got.has_value() && *got == count);
    return bytes;
  }

  // The same file, unchanged, through the descriptor and (when a timeline is
  // handed out) still under the name: a stat of the name, no second open.
  void check_identity(bool by_name) const {
    const auto now = file_->state();
    require_read(now.has_value() && *now == opened_);
    if (!by_name) return;
    // A new file put under the name leaves the descriptor reading the old one; a different device
    // or inode reveals that.
    const auto named = platform::file_identity(path_);
    require_read(named.has_value() && named->device == opened_.device && named->inode == opened_.inode);
  }

 private:
  std::filesystem::path path_;
  std::optional<platform::ReadOnlyFile> owned_;
  const platform::ReadOnlyFile* file_ = nullptr;
  platform::OpenFileState opened_;
};

// Owns the moov bytes that the Box and Bytes values of a run point into, so it has to live until
// parsing is done.
struct TopLevel {
  std::vector<std::uint8_t> moov;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> media_data;  // [start, end) of each mdat payload
  std::uint64_t metadata_bytes_read = 0;
};

// Steps from header to header by box size, so mdat payloads are skipped whatever their length, and
// moov may stand before or after them.
TopLevel scan_top_level(const Mp4File& file) {
  TopLevel top;
  const std::uint64_t end = file.size();
  require(end > 0);
  bool have_ftyp = false;
  bool have_moov = false;
  std::size_t count = 0;
  std::uint64_t offset = 0;
  while (offset < end) {
    // Each box costs at least one small read, so the count is bounded to keep a file of tiny boxes
    // from causing endless reads.
    require(count < max_boxes);
    ++count;
    const std::uint64_t remaining = end - offset;
    require(remaining >= 8);
    const auto header = file.read(offset, 8);
    top.metadata_bytes_read += 8;
    const Bytes h(header);
    const std::uint64_t size32 = u32(h, 0);
    const std::uint32_t type = u32(h, 4);
    std::uint64_t large = 0;
    // A 32-bit size of 1 means that the real size follows the type as a 64-bit number, so 16
    // header bytes must be there.
    if (size32 == 1) {
      require(remaining >= 16);
      large = u64(Bytes(file.read(offset + 8, 8)), 0);
      top.metadata_bytes_read += 8;
    }
    const BoxExtent extent = box_extent(size32, remaining, &large);
    const std::uint64_t payload_start = offset + extent.header;
    const std::uint64_t payload_size = extent.size - extent.header;
    // Fragmented files describe samples outside the moov tables, which would make a navigation
    // built from moov alone incomplete.
    if (type == fourcc("moof") || type == fourcc("mfra")) {
      require(false);
    } else if (type == fourcc("ftyp")) {
      require(!have_ftyp && payload_size >= 8 && payload_size <= 65536 && payload_size % 4 == 0);
      have_ftyp = true;
    } else if (type == fourcc("moov")) {
      require(!have_moov && payload_size >= 1 && payload_size <= max_moov_bytes);
      top.moov = file.read(payload_start, payload_size);
      top.metadata_bytes_read += payload_size;
      have_moov = true;
    } else if (type == fourcc("mdat")) {
      require(payload_size > 0);
      // Kept as absolute file offsets, the same measure as the chunk offsets that walk_chunks
      // tests against these ranges.
      top.media_data.emplace_back(payload_start, offset + extent.size);
    }
    offset += extent.size;
  }
  require(have_ftyp && have_moov && !top.media_data.empty());
  return top;
}

// The sample description entry's codec-specific check; still_picture for AV1.
bool check_sample_description(const std::vector<Box>& stbl, bool h264) {
  const Bytes stsd = required_box(stbl, fourcc("stsd"));
  require_version_zero(stsd);
  // With a single description, all samples share one codec configuration; sample_to_chunk relies
  // on this when it insists on description 1.
  require(stsd.size() >= 8 && u32(stsd, 4) == 1);
  const std::vector<Box> entries = split_boxes(stsd.subspan(8));
  require(entries.size() == 1);
  const Box& entry = entries[0];
  if (h264)
    require(entry.type == fourcc("avc1") || entry.type == fourcc("avc3"));
  else
    require(entry.type == fourcc("av01"));
  const Bytes p = entry.payload;
  // A video sample entry has 78 bytes of fixed fields before its child boxes. Checked here are the
  // six reserved bytes, the data reference index, which must name the only dref entry, and a width
  // and height other than zero.
  require(p.size() >= 78);
  for (std::size_t i = 0; i < 6; ++i) require(p[i] == 0);
  require(u16(p, 6) == 1 && u16(p, 24) != 0 && u16(p, 26) != 0);
  const std::vector<Box> extensions = split_boxes(p.subspan(78));
  // sinf marks protected samples.
  require_absent(extensions, fourcc("sinf"));
  if (h264) {
    require(bitstream::h264_avcc_fields_readable(required_box(extensions, fourcc("avcC"))));
    return false;
  }
  const auto record = bitstream::read_av1_config_record(required_box(extensions, fourcc("av1C")));
  require(record.has_value());
  return record->still_picture;
}

struct SampleSizes {
  std::uint32_t constant = 0;
  std::uint32_t count = 0;
  Bytes table;  // 4 bytes per sample when `constant` is 0

  // `sample` counts from 0 and must be below `count`; there is no check here, and walk_chunks
  // keeps to that range.
  std::uint64_t size_of(std::uint64_t sample) const {
    return constant != 0 ? constant : u32(table, static_cast<std::size_t>(sample) * 4);
  }
};

SampleSizes sample_sizes(const std::vector<Box>& stbl, bool still_picture) {
  const Bytes stsz = required_box(stbl, fourcc("stsz"));
  require_version_zero(stsz);
  require(stsz.size() >= 12);
  SampleSizes sizes;
  sizes.constant = u32(stsz, 4);
  sizes.count = u32(stsz, 8);
  require(sizes.count >= 1 && sizes.count <= max_samples);
  // The still picture flag of the AV1 configuration promises one frame, so more samples contradict
  // it.
  if (still_picture) require(sizes.count == 1);
  if (sizes.constant != 0) {
    // The length must match exactly in both forms: no table beside a constant size, else four
    // bytes for each sample.
    require(stsz.size() == 12);
  } else {
    require(stsz.size() == 12 + std::size_t{4} * sizes.count);
    sizes.table = stsz.subspan(12);
  }
  return sizes;
}

// Decode times of every sample; the running end must equal the media duration.
std::vector<std::int64_t> decode_times(const std::vector<Box>& stbl, std::uint64_t count, const MediaHeader& media,
                                       std::uint64_t& last_delta) {
  const Bytes stts = required_box(stbl, fourcc("stts"));
  require_version_zero(stts);
  require(stts.size() >= 8);
  const std::uint64_t entries = u32(stts, 4);
  require(entries >= 1 && entries <= count && stts.size() == 8 + 8 * entries);
  std::vector<std::int64_t> times;
  times.reserve(count);
  std::uint64_t running = 0;
  for (std::uint64_t e = 0; e < entries; ++e) {
    const std::uint64_t samples = u32(stts, 8 + 8 * e);
    const std::uint64_t delta = u32(stts, 12 + 8 * e);
    // times.size() never exceeds `count`, so the subtraction cannot wrap, and a run that claims
    // too many samples is refused before it grows the vector.
    require(samples >= 1 && samples <= count - times.size());
    require(delta >= 1 && delta <= max_int32);
    for (std::uint64_t i = 0; i < samples; ++i) {
      times.push_back(static_cast<std::int64_t>(running));
      // Checked before the addition, which keeps every stored time and the media duration within a
      // signed 64-bit value.
      require(running <= max_int64 - delta);
      running += delta;
    }
    last_delta = delta;
  }
  require(times.size() == count && running == media.duration);
  return times;
}

// H.264 composition times after the edit list, sorted; no two equal.
void h264_presentation_times(const std::vector<Box>& stbl, std::vector<std::int64_t>& times, const Edits& edits,
                             const MediaHeader& media, const MediaHeader& movie) {
  if (const Box* ctts = optional_box(stbl, fourcc("ctts"))) {
    const Bytes c = ctts->payload;
    const std::uint32_t version = version_zero_or_one(c);
    require(c.size() >= 8);
    const std::uint64_t entries = u32(c, 4);
    require(entries >= 1 && entries <= times.size() && c.size() == 8 + 8 * entries);
    std::size_t sample = 0;
    for (std::uint64_t e = 0; e < entries; ++e) {
      const std::uint64_t samples = u32(c, 8 + 8 * e);
      const std::uint32_t raw = u32(c, 12 + 8 * e);
      // Version 0 offsets are unsigned and version 1 offsets are signed, so the same 32 bits must
      // be widened in different ways.
      const std::int64_t offset =
          version == 1 ? static_cast<std::int64_t>(static_cast<std::int32_t>(raw)) : static_cast<std::int64_t>(raw);
      require(samples >= 1 && samples <= times.size() - sample);
      for (std::uint64_t i = 0; i < samples; ++i, ++sample) {
        // Decode times are not negative, so a negative 32-bit offset cannot overflow the sum and
        // only positive ones need the test.
        if (offset > 0) require(times[sample] <= std::numeric_limits<std::int64_t>::max() - offset);
        times[sample] += offset;
      }
    }
    require(sample == times.size());
  }
  // Fits a signed value because h264_edits holds it to the media duration, which decode_times has
  // already matched to a running end below the limit. This function must therefore run after
  // decode_times.
  const std::int64_t media_time = static_cast<std::int64_t>(edits.media_time);
  const std::int64_t empty = static_cast<std::int64_t>(edits.empty_duration);
  for (std::int64_t& time : times) {
    // A frame that would start before the edit refuses the whole track; it is not dropped from the
    // list.
    require(time >= media_time);
    require(time - media_time <= std::numeric_limits<std::int64_t>::max() - empty);
    time = time - media_time + empty;
  }
  std::sort(times.begin(), times.end());
  require(std::adjacent_find(times.begin(), times.end()) == times.end());
  if (edits.segment_duration != 0) {
    // The last frame must start before the edit ends, and after sorting this covers the earlier
    // ones too. Cross products compare the two timescales without rounding: a start of 3003 at
    // 30000 against a length of 101 at 1000 is 3003000 < 3030000 and passes, while a length of 100
    // gives 3000000 and fails.
    const std::uint64_t largest = static_cast<std::uint64_t>(times.back() - empty);
    require(checked_product(largest, movie.timescale) <
            checked_product(edits.segment_duration, media.timescale));
  }
}

struct ChunkOffsets {
  Bytes table;
  std::size_t width = 4;
  std::uint64_t count = 0;
  // `chunk` counts from 0 here, while stsc and walk_chunks number chunks from 1.
  std::uint64_t at(std::uint64_t chunk) const {
    return big_endian(table, static_cast<std::size_t>(chunk) * width, width);
  }
};

ChunkOffsets chunk_offsets(const std::vector<Box>& stbl, std::uint64_t sample_count) {
  const Box* stco = optional_box(stbl, fourcc("stco"));
  const Box* co64 = optional_box(stbl, fourcc("co64"));
  // Exactly one of the two offset tables must be present; with both there would be no telling
  // which one holds.
  require((stco == nullptr) != (co64 == nullptr));
  ChunkOffsets offsets;
  const Bytes p = stco != nullptr ? stco->payload : co64->payload;
  offsets.width = stco != nullptr ? 4 : 8;
  require_version_zero(p);
  require(p.size() >= 8);
  offsets.count = u32(p, 4);
  // Every chunk holds at least one sample, so there cannot be more chunks than samples.
  require(offsets.count >= 1 && offsets.count <= sample_count && p.size() == 8 + offsets.count * offsets.width);
  offsets.table = p.subspan(8);
  return offsets;
}

// Holds from first_chunk up to the chunk before the next run starts, or to the last chunk for the
// final run.
struct ChunkRun {
  std::uint64_t first_chunk = 0;
  std::uint64_t samples_per_chunk = 0;
};

std::vector<ChunkRun> sample_to_chunk(const std::vector<Box>& stbl, std::uint64_t chunk_count) {
  const Bytes stsc = required_box(stbl, fourcc("stsc"));
  require_version_zero(stsc);
  require(stsc.size() >= 8);
  const std::uint64_t entries = u32(stsc, 4);
  require(entries >= 1 && entries <= chunk_count && stsc.size() == 8 + 12 * entries);
  std::vector<ChunkRun> runs;
  runs.reserve(entries);
  for (std::uint64_t e = 0; e < entries; ++e) {
    ChunkRun run{u32(stsc, 8 + 12 * e), u32(stsc, 12 + 12 * e)};
    const std::uint32_t description = u32(stsc, 16 + 12 * e);
    require(run.first_chunk >= 1 && run.first_chunk <= chunk_count);
    // Starting at chunk 1 and rising strictly leaves no chunk without a run, and lets walk_chunks
    // move on by at most one run per chunk.
    require(runs.empty() ? run.first_chunk == 1 : run.first_chunk > runs.back().first_chunk);
    require(run.samples_per_chunk >= 1 && description == 1);
    runs.push_back(run);
  }
  return runs;
}

// Every chunk lies inside one mdat payload, in ascending file order, and the
// chunks hold exactly the track's samples.
void walk_chunks(const ChunkOffsets& offsets, const std::vector<ChunkRun>& runs, const SampleSizes& sizes,
                 const std::vector<std::pair<std::uint64_t, std::uint64_t>>& media_data) {
  std::size_t run = 0;
  std::uint64_t assigned = 0;
  std::uint64_t previous_end = 0;
  for (std::uint64_t chunk = 1; chunk <= offsets.count; ++chunk) {
    // Runs starting at chunks 1 and 3 with 3 and 1 samples, over 4 chunks, hold 3 + 3 + 1 + 1 = 8
    // samples.
    if (run + 1 < runs.size() && runs[run + 1].first_chunk == chunk) ++run;
    const std::uint64_t samples = runs[run].samples_per_chunk;
    // `assigned` stays at or below the sample count, so the subtraction does not wrap and size_of
    // is never asked for a sample past the table.
    require(samples <= sizes.count - assigned);
    const std::uint64_t start = offsets.at(chunk - 1);
    // Gaps between chunks are allowed, since other tracks may lie there, but overlaps and steps
    // backwards are not.
    require(start >= previous_end);
    std::uint64_t end = start;
    for (std::uint64_t i = 0; i < samples; ++i) {
      const std::uint64_t size = sizes.size_of(assigned + i);
      require(size != 0);
      require(!__builtin_add_overflow(end, size, &end));
    }
    // The whole chunk must fit in a single range; one that runs from one mdat into the next would
    // take in a box header.
    const bool inside = std::any_of(media_data.begin(), media_data.end(), [&](const auto& range) {
      return start >= range.first && end <= range.second;
    });
    require(inside);
    assigned += samples;
    previous_end = end;
  }
  require(assigned == sizes.count);
}

std::vector<std::uint64_t> sync_samples(const std::vector<Box>& stbl, std::uint64_t count) {
  std::vector<std::uint64_t> sync;
  const Box* stss = optional_box(stbl, fourcc("stss"));
  // Without stss every sample is a sync sample, so the list is filled with all positions.
  if (stss == nullptr) {
    sync.resize(count);
    for (std::uint64_t i = 0; i < count; ++i) sync[i] = i;
    return sync;
  }
  const Bytes p = stss->payload;
  require_version_zero(p);
  require(p.size() >= 8);
  const std::uint64_t entries = u32(p, 4);
  require(entries >= 1 && entries <= count && p.size() == 8 + 4 * entries);
  sync.reserve(entries);
  for (std::uint64_t e = 0; e < entries; ++e) {
    const std::uint64_t number = u32(p, 8 + 4 * e);
    require(number >= 1 && number <= count);
    // Numbers in the table count from 1 and the result from 0: 1, 31, 61 become 0, 30, 60. The
    // first sample must be a sync sample, and the rest must rise without repeats.
    require(sync.empty() ? number == 1 : number - 1 > sync.back());
    sync.push_back(number - 1);
  }
  return sync;
}

// The boxes of the `ordinal`-th video track, or empty when there is none.
std::optional<std::vector<Box>> select_track(const std::vector<Box>& moov, std::uint64_t ordinal) {
  for (const Box& trak : moov) {
    if (trak.type != fourcc("trak")) continue;
    std::vector<Box> track = split_boxes(trak.payload);
    const std::vector<Box> mdia = split_boxes(required_box(track, fourcc("mdia")));
    const Bytes hdlr = required_box(mdia, fourcc("hdlr"));
    require(hdlr.size() >= 24);
    require_version_zero(hdlr);
    if (u32(hdlr, 8) != fourcc("vide")) continue;
    if (ordinal == 0) return track;
    --ordinal;
  }
  return std::nullopt;
}

// Later steps rely on earlier ones: the edits need the media header, the chunk tables need the
// sample count, and the composition times need the decode times.
Av1Mp4Navigation parse_track(const std::vector<Box>& track, const MediaHeader& movie, const TopLevel& top, bool h264) {
  const std::vector<Box> mdia = split_boxes(required_box(track, fourcc("mdia")));
  const MediaHeader media = media_header(required_box(mdia, fourcc("mdhd")), false);
  require(media.duration > 0);
  const Edits edits = h264 ? h264_edits(track, media, movie) : validate_edits(track, media, movie);

  const std::vector<Box> minf = split_boxes(required_box(mdia, fourcc("minf")));
  const std::vector<Box> dinf = split_boxes(required_box(minf, fourcc("dinf")));
  const Bytes dref = required_box(dinf, fourcc("dref"));
  require_version_zero(dref);
  require(dref.size() >= 8 && u32(dref, 4) == 1);
  const std::vector<Box> references = split_boxes(dref.subspan(8));
  // A single url entry with flag 1 says that the media lies in this same file; otherwise the chunk
  // offsets would not refer to the bytes scanned here.
  require(references.size() == 1 && references[0].type == fourcc("url ") && references[0].payload.size() == 4 &&
          u32(references[0].payload, 0) == 1);

  const std::vector<Box> stbl = split_boxes(required_box(minf, fourcc("stbl")));
  // These boxes would bring in composition shifts, another form of sample sizes, partial sync
  // samples or encryption data, none of which the code below takes into account.
  for (const auto type : {fourcc("cslg"), fourcc("stz2"), fourcc("stps"), fourcc("senc"), fourcc("saiz"),
                          fourcc("saio")})
    require_absent(stbl, type);
  // AV1 decode times are handed out as presentation times, so a box that shifts them cannot be
  // accepted.
  if (!h264) require_absent(stbl, fourcc("ctts"));
  const bool still_picture = check_sample_description(stbl, h264);

  const SampleSizes sizes = sample_sizes(stbl, still_picture);
  Av1Mp4Navigation result;
  // last_frame_duration receives the delta of the last sample in decode order, which for H.264
  // need not be the frame shown last.
  result.frame_pts = decode_times(stbl, sizes.count, media, result.last_frame_duration);
  if (h264) {
    h264_presentation_times(stbl, result.frame_pts, edits, media, movie);
  } else if (edits.present) {
    // The same test as for H.264; the edit starts at media time 0, so the last decode time needs
    // no shift.
    const std::uint64_t last = static_cast<std::uint64_t>(result.frame_pts.back());
    require(checked_product(last, movie.timescale) < checked_product(edits.segment_duration, media.timescale));
  }

  const ChunkOffsets offsets = chunk_offsets(stbl, sizes.count);
  walk_chunks(offsets, sample_to_chunk(stbl, offsets.count), sizes, top.media_data);
  result.sync_samples = sync_samples(stbl, sizes.count);
  result.time_base_num = 1;
  // Frame times are counts of 1 / timescale seconds, so no conversion takes place.
  result.time_base_den = media.timescale;
  result.metadata_bytes_read = top.metadata_bytes_read;
  result.h264 = h264;
  return result;
}

// `codecs` lists the track kinds to try, in order, on the one read of the file.
std::optional<Av1Mp4Navigation> read_mp4_navigation(const std::filesystem::path& path, std::uint64_t ordinal,
                                                    bool* read_failure, std::initializer_list<bool> codecs,
                                                    const platform::ReadOnlyFile* held = nullptr) {
  if (read_failure != nullptr) *read_failure = false;
  std::optional<Mp4File> file;
  try {
    // Built in place, because file_ may point at the owned file inside the object.
    file.emplace(path, held);
    std::optional<Av1Mp4Navigation> result;
    try {
      const TopLevel top = scan_top_level(*file);
      const std::vector<Box> moov = split_boxes(top.moov);
      require_absent(moov, fourcc("mvex"));
      require_absent(moov, fourcc("cmov"));
      const MediaHeader movie = media_header(required_box(moov, fourcc("mvhd")), true);
      if (const auto track = select_track(moov, ordinal)) {
        for (const bool h264 : codecs) {
          // A refusal by one codec's checks leads to the next codec; any other exception ends the
          // run.
          try {
            result = parse_track(*track, movie, top, h264);
            break;
          } catch (const FormatError&) {
          }
        }
      }
    } catch (const FormatError&) {
      result.reset();
    }
    // Runs after a refusal too, since a file that changed during the read can look malformed; that
    // case is then reported as a read failure. The name is compared only when there is a result to
    // hand out.
    file->check_identity(result.has_value());
    return result;
  } catch (const ReadFailure&) {
  } catch (const std::exception&) {
  }
  // Reached for other exceptions as well, such as a failed allocation, and not just for
  // ReadFailure.
  if (read_failure != nullptr) *read_failure = true;
  return std::nullopt;
}

}  // namespace

// Reads just stts of the chosen track, for any codec and without edits, composition offsets or
// chunk checks. No track, a refused table and a failed read all give the same empty result.
std::optional<Mp4LastSample> read_mp4_last_sample(const std::filesystem::path& path, std::uint64_t ordinal) {
  try {
    Mp4File file(path, nullptr);
    const TopLevel top = scan_top_level(file);
    const std::vector<Box> moov = split_boxes(top.moov);
    require_absent(moov, fourcc("mvex"));
    require_absent(moov, fourcc("cmov"));
    const auto track = select_track(moov, ordinal);
    if (!track) return std::nullopt;
    const std::vector<Box> mdia = split_boxes(required_box(*track, fourcc("mdia")));
    const MediaHeader media = media_header(required_box(mdia, fourcc("mdhd")), false);
    const std::vector<Box> minf = split_boxes(required_box(mdia, fourcc("minf")));
    const std::vector<Box> stbl = split_boxes(required_box(minf, fourcc("stbl")));
    const Bytes stts = required_box(stbl, fourcc("stts"));
    require_version_zero(stts);
    require(stts.size() >= 8);
    const std::uint64_t entries = u32(stts, 4);
    require(entries >= 1 && stts.size() == 8 + 8 * entries);
    Mp4LastSample last;
    last.timescale = media.timescale;
    for (std::uint64_t e = 0; e < entries; ++e) {
      const std::uint64_t samples = u32(stts, 8 + 8 * e);
      require(samples >= 1 && samples <= max_samples - last.samples);
      // Runs of 3 samples at 1000 and 1 at 500 end with 4 samples and a last duration of 500.
      // Earlier durations are overwritten, so the range check after the loop applies to the final
      // one.
      last.samples += samples;
      last.last_duration = u32(stts, 12 + 8 * e);
    }
    require(last.last_duration >= 1 && last.last_duration <= max_int32);
    file.check_identity(true);
    return last;
  } catch (const FormatError&) {
  } catch (const ReadFailure&) {
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<Av1Mp4Navigation> read_av1_mp4_navigation(const std::filesystem::path& path, std::uint64_t ordinal,
                                                        bool* read_failure) {
  return read_mp4_navigation(path, ordinal, read_failure, {false});
}

std::optional<Av1Mp4Navigation> read_h264_mp4_navigation(const std::filesystem::path& path, std::uint64_t ordinal,
                                                         bool* read_failure) {
  return read_mp4_navigation(path, ordinal, read_failure, {true});
}

// Tries AV1 first and then H.264 on the same moov bytes. A `held` file must stay open for the
// whole call; with null the path is opened here.
std::optional<Av1Mp4Navigation> read_mp4_sample_table_navigation(const std::filesystem::path& path,
                                                                 std::uint64_t ordinal, bool* read_failure,
                                                                 const platform::ReadOnlyFile* held) {
  return read_mp4_navigation(path, ordinal, read_failure, {false, true}, held);
}

}  // namespace veltrane::media::index
