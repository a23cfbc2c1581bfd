/*
 * Gives each distinct collection of parameter sets that an avc3 or hev1 track uses its own sample
 * description, cuts out the sets its samples no longer need to carry and renames the entry avc1 or
 * hvc1. The movie box is parsed into a tree, plan_track walks a track's samples in order and
 * rewrites its tables in that tree, and place_offsets sets the chunk offsets again until the
 * movie's size settles. The file is written only after the tracks are planned. A shortened sample
 * keeps its end where it was, so the media data is not repacked.
 */
#include "media/convert/sample_description_runs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "media/convert/box_rewrite.h"
#include "media/convert/movie_in_front.h"
#include "media/foundation/bitstream/bit_reader.h"
#include "media/foundation/bitstream/h264_config.h"
#include "media/foundation/bitstream/h264_fields.h"
#include "media/foundation/bitstream/hevc_matroska.h"
#include "media/foundation/bitstream/hevc_parameter_sets.h"
#include "media/foundation/bitstream/mp4_boxes.h"
#include "media/foundation/bitstream/nal_scan.h"
#include "media/foundation/bitstream/nal_units.h"

namespace veltrane::media::convert {
namespace {

using namespace box_rewrite;
using bitstream::mp4::fourcc;

// The file, read and written by position.
class File {
 public:
  explicit File(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    require(fd_ >= 0, "the written file did not open for its rewrite");
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    require(end >= 0, "the written file's size is unknown");
    size_ = static_cast<std::uint64_t>(end);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint64_t size() const { return size_; }
  Bytes read(std::uint64_t at, std::uint64_t count) const {
    // The first test keeps size_ - at from wrapping, and nothing is added, so a huge offset or
    // count from a table cannot overflow its way past the check.
    require(at <= size_ && count <= size_ - at, "a sample or box runs past the file's end");
    Bytes bytes(count);
    require(read_at(fd_, at, bytes.data(), count), "the written file did not read");
    return bytes;
  }
  void write(std::uint64_t at, View bytes) {
    require(write_at(fd_, at, bytes), "the rewritten file could not be written");
    size_ = std::max(size_, at + bytes.size());
  }
  // Moves [from, from + length) by `delta` bytes, as memmove does.
  void move(std::uint64_t from, std::uint64_t length, std::int64_t delta) {
    // size_ stays as it was even when bytes land beyond it: rewrite takes the end beforehand, and
    // truncate sets the new one.
    require(move_file_bytes(fd_, from, length, delta), "the rewritten file could not be written");
  }
  void truncate(std::uint64_t size) {
    require(::ftruncate(fd_, static_cast<off_t>(size)) == 0, "the rewritten file could not be cut to its size");
    size_ = size;
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// A box of the movie: the path down to the sample tables is opened, every
// other box is kept as its bytes.
struct Node {
  std::uint32_t type = 0;
  Bytes payload;             // a leaf's payload
  std::vector<Node> children;
  Bytes tail;                // bytes after a container's last child (QuickTime's zero terminator)
  bool container = false;
};

// The types named here become containers; stsd, stsc, stsz and the offset tables stay leaves, so a
// rewritten table replaces its payload whole.
bool opened(std::uint32_t type) {
  return type == fourcc("moov") || type == fourcc("trak") || type == fourcc("mdia") || type == fourcc("minf") ||
         type == fourcc("stbl");
}


// Recursion ends at a type that opened() does not name. Payloads and tails are copied out of the
// view, so the tree does not depend on the buffer it was read from.
Node parse(std::uint32_t type, View payload) {
  Node node;
  node.type = type;
  if (!opened(type)) {
    node.payload.assign(payload.begin(), payload.end());
    return node;
  }
  node.container = true;
  View tail;
  for (const Child& child : split(payload, &tail)) node.children.push_back(parse(child.type, child.payload));
  node.tail.assign(tail.begin(), tail.end());
  return node;
}

void append_box(Bytes& out, std::uint32_t type, View payload) {
  // The 32-bit size counts its own eight header bytes: 0xFFFFFFF7 + 8 is 0xFFFFFFFF, the largest
  // that fits.
  require(payload.size() <= 0xFFFFFFF7u, "a box is too large");
  put_be(out, payload.size() + 8, 4);
  put_be(out, type, 4);
  out.insert(out.end(), payload.begin(), payload.end());
}

// Children are serialized first and their bytes measured for the parent's header, so a table that
// grew corrects the sizes of the boxes around it. The header has eight bytes even where the
// source's had sixteen.
Bytes serialize(const Node& node) {
  if (!node.container) {
    Bytes out;
    append_box(out, node.type, node.payload);
    return out;
  }
  Bytes inner;
  for (const Node& child : node.children) {
    const Bytes bytes = serialize(child);
    inner.insert(inner.end(), bytes.begin(), bytes.end());
  }
  inner.insert(inner.end(), node.tail.begin(), node.tail.end());
  Bytes out;
  append_box(out, node.type, inner);
  return out;
}

// First match or null. The pointer leads into node.children and holds only while that vector keeps
// its elements; TrackPlan relies on this, so no child may be added or removed after parsing.
Node* child_of(Node& node, std::uint32_t type) {
  for (Node& child : node.children) {
    if (child.type == type) return &child;
  }
  return nullptr;
}

// ---- parameter sets ----

using SetsInForce = std::map<std::uint32_t, Bytes>;  // by key: type, then id

// SPS, PPS and SPS extension. The unit must not be empty; Codec::set checks that first.
bool h264_set(View unit) {
  const unsigned type = unit[0] & 0x1F;
  return type == 7 || type == 8 || type == 13;
}

// An H.264 set's key: its NAL type above its id (the SPS id of an SPS or its extension, a PPS's own).
std::optional<std::uint32_t> h264_key(View unit) {
  const unsigned type = unit[0] & 0x1F;
  const Bytes rbsp = bitstream::nal_scan::remove_emulation_prevention(unit.subspan(1), true);
  bitstream::BitReader reader(rbsp);
  // An SPS has three bytes (profile, constraint flags, level) before its id; a PPS and an SPS
  // extension begin with the id.
  if (type == 7) reader.skip(24);
  const std::uint32_t id = reader.ue();
  // 255 is the highest PPS id. The bound also keeps the id clear of the type bits: PPS 3 gets the
  // key 0x80003.
  if (reader.failed() || id > 255) return std::nullopt;
  return (type << 16) | id;
}

struct Codec {
  bool hevc = false;
  std::uint64_t length_size = 4;

  // Needs only the unit's header, so sample_sets can ask before it reads the unit; key() needs the
  // unit itself. An HEVC header is two bytes, hence the size test.
  bool set(View unit) const {
    if (unit.empty()) return false;
    return hevc ? unit.size() >= 2 && bitstream::hevc_transport_detail::is_parameter_set(unit) : h264_set(unit);
  }
  std::optional<std::uint32_t> key(View unit) const {
    return hevc ? bitstream::hevc_parameter_detail::parameter_id(unit) : h264_key(unit);
  }
};

// The state before the first sample: what the configuration record declares, by key. When two
// units share a key the later one stays, as it does for sets met inside samples.
SetsInForce record_sets(const Codec& codec, View record) {
  SetsInForce sets;
  std::optional<bitstream::NalUnitBytesList> units;
  if (codec.hevc) {
    const auto in_force = bitstream::hevc_effective_parameter_sets(record);
    if (in_force) units = bitstream::annexb_units(in_force->annexb);
  } else {
    units = bitstream::h264_config_units(record);
  }
  require(units.has_value(), "the track's configuration record does not read");
  for (const auto& unit : *units) {
    if (!codec.set(unit)) continue;
    const auto key = codec.key(unit);
    require(key.has_value(), "a parameter set of the configuration record does not read");
    sets[*key] = Bytes(unit.begin(), unit.end());
  }
  return sets;
}

// The avcC record of the sets in force, with the original's length size.
Bytes avcc_record(const SetsInForce& sets, std::uint64_t length_size) {
  std::vector<const Bytes*> sps, pps, extensions;
  // The map runs by type, then id, so each list comes out in ascending id. The pointers lead into
  // `sets`, which must outlive them.
  for (const auto& [key, unit] : sets) {
    const std::uint32_t type = key >> 16;
    (type == 7 ? sps : type == 8 ? pps : extensions).push_back(&unit);
  }
  require(!sps.empty() && !pps.empty(), "a run of pictures has no SPS or no PPS");
  // The SPS count has five bits, the other two counts a byte each.
  require(sps.size() <= 31 && pps.size() <= 255 && extensions.size() <= 255,
          "a run of pictures has more parameter sets than an avcC record holds");
  const Bytes& first = *sps.front();
  require(first.size() >= 4, "an SPS is cut short");
  // Profile, compatibility and level are copied from the SPS with the lowest id. Reserved bits are
  // written as ones: a four-byte length field gives 0xFF, and a single SPS gives 0xE1.
  Bytes record = {1, first[1], first[2], first[3], static_cast<std::uint8_t>(0xFC | (length_size - 1)),
                  static_cast<std::uint8_t>(0xE0 | sps.size())};
  const auto append_units = [&record](const std::vector<const Bytes*>& units) {
    for (const Bytes* unit : units) {
      require(unit->size() <= 0xFFFF, "a parameter set is too large for its record");
      put_be(record, unit->size(), 2);
      record.insert(record.end(), unit->begin(), unit->end());
    }
  };
  append_units(sps);
  record.push_back(static_cast<std::uint8_t>(pps.size()));
  append_units(pps);
  // For these profiles the record goes on with the chroma format, the bit depths and the SPS
  // extensions. They are read back from the SPS: past profile and level, then its id, the chroma
  // format and, for 4:4:4 only, one flag.
  if (bitstream::nal_scan::h264_has_chroma_fields(first[1])) {
    const Bytes rbsp = bitstream::nal_scan::remove_emulation_prevention(View(first).subspan(1), true);
    bitstream::BitReader reader(rbsp);
    reader.skip(24);
    reader.ue();
    const std::uint32_t chroma = reader.ue();
    if (chroma == 3) reader.skip(1);
    const std::uint32_t luma_depth = reader.ue();
    const std::uint32_t chroma_depth = reader.ue();
    require(!reader.failed() && chroma <= 3 && luma_depth <= 6 && chroma_depth <= 6, "an SPS does not read");
    // The depths are coded less eight, under reserved ones: 4:2:0 gives 0xFD, ten-bit luma (coded
    // 2) gives 0xFA.
    record.push_back(static_cast<std::uint8_t>(0xFC | chroma));
    record.push_back(static_cast<std::uint8_t>(0xF8 | luma_depth));
    record.push_back(static_cast<std::uint8_t>(0xF8 | chroma_depth));
    record.push_back(static_cast<std::uint8_t>(extensions.size()));
    append_units(extensions);
  }
  return record;
}

// The arrays of an hvcC record other than its VPS, SPS and PPS (declarative
// SEI, the static HDR metadata among them), as bytes, and their count.
std::pair<Bytes, unsigned> hvcc_other_arrays(View record) {
  Bytes arrays;
  unsigned count = 0;
  if (record.size() < 23) return {arrays, 0};
  std::size_t at = 23;
  // Byte 22 counts the arrays, which start at byte 23. Each is a type byte, a two-byte unit count
  // and units with two-byte lengths, so the only way to the next array is through these units.
  for (unsigned i = 0; i < record[22]; ++i) {
    const std::size_t start = at;
    const unsigned type = static_cast<unsigned>(read_be(record, at, 1)) & 0x3F;
    const auto units = read_be(record, at + 1, 2);
    at += 3;
    for (std::uint64_t u = 0; u < units; ++u) at += 2 + read_be(record, at, 2);
    require(at <= record.size(), "the track's hvcC record is cut short");
    // Types 32 to 34 are the VPS, SPS and PPS, which hvcc_record writes anew for each run. Another
    // array is copied with its three-byte header, ready to append.
    if (type < 32 || type > 34) {
      arrays.insert(arrays.end(), record.begin() + static_cast<std::ptrdiff_t>(start),
                    record.begin() + static_cast<std::ptrdiff_t>(at));
      ++count;
    }
  }
  return {arrays, count};
}

// The hvcC record of the sets in force, every array complete, with the
// original's length size and its other arrays.
Bytes hvcc_record(const SetsInForce& sets, std::uint64_t length_size, View original) {
  Bytes annexb;
  // Key order puts VPS before SPS before PPS; the start codes make one Annex B stream of them for
  // the record builder.
  for (const auto& [key, unit] : sets) {
    annexb.insert(annexb.end(), {0, 0, 0, 1});
    annexb.insert(annexb.end(), unit.begin(), unit.end());
  }
  auto record = bitstream::hevc_hvcc_record(annexb);
  require(record.has_value() && record->size() >= 23, "a run of pictures has no SPS that reads");
  (*record)[21] = static_cast<std::uint8_t>(((*record)[21] & 0xFC) | (length_size - 1));
  const auto [others, count] = hvcc_other_arrays(original);
  // The array count is a single byte, so the sum is checked before it is stored.
  require((*record)[22] + count <= 255, "a run of pictures has more arrays than an hvcC record holds");
  (*record)[22] = static_cast<std::uint8_t>((*record)[22] + count);
  record->insert(record->end(), others.begin(), others.end());
  return *record;
}

// The picture size of a run's first SPS (of the base layer for HEVC); empty
// when it does not read.
std::optional<bitstream::SpsPictureSize> run_picture_size(const Codec& codec, const SetsInForce& sets) {
  for (const auto& [key, unit] : sets) {
    if (codec.hevc) {
      // An HEVC key holds the type above bit 12, the layer in the next six bits and the id in the
      // low six: base-layer SPS 0 is 33 << 12, or 0x21000.
      if ((key >> 12) != 33 || ((key >> 6) & 0x3F) != 0) continue;
      const auto fields = bitstream::hevc_sps_record_fields(unit);
      if (!fields || fields->width == 0 || fields->height == 0) return std::nullopt;
      return bitstream::SpsPictureSize{fields->width, fields->height};
    }
    if ((key >> 16) == 7) return bitstream::h264_sps_picture_size(unit);
  }
  return std::nullopt;
}

// ---- sample tables ----

struct ChunkOffsets {
  std::vector<std::uint64_t> offsets;
  bool wide = false;  // written as co64
};

// Takes stco first and co64 only without it. Both start with four bytes of version and flags and a
// four-byte count.
ChunkOffsets read_offsets(Node& stbl) {
  ChunkOffsets chunks;
  Node* table = child_of(stbl, fourcc("stco"));
  if (table == nullptr) {
    table = child_of(stbl, fourcc("co64"));
    chunks.wide = true;
  }
  require(table != nullptr, "a track has no chunk offsets");
  const View payload = table->payload;
  const std::uint64_t count = read_be(payload, 4, 4);
  const std::size_t width = chunks.wide ? 8 : 4;
  // Dividing the space left, instead of multiplying the count, keeps a false count from
  // overflowing the test.
  require(count <= (payload.size() - 8) / width, "a chunk-offset table is cut short");
  for (std::uint64_t i = 0; i < count; ++i) chunks.offsets.push_back(read_be(payload, 8 + i * width, width));
  return chunks;
}

// Parallel lists with one element per sample, in decode order; offsets are absolute in the file,
// and chunk_start marks the first sample of a chunk.
struct Samples {
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> sizes;
  std::vector<bool> chunk_start;
};

Samples read_samples(Node& stbl, const ChunkOffsets& chunks) {
  Samples samples;
  const Node* stsz = child_of(stbl, fourcc("stsz"));
  const Node* stsc = child_of(stbl, fourcc("stsc"));
  require(stsz != nullptr && stsc != nullptr, "a video track has no sample sizes or sample-to-chunk table");
  const View sizes = stsz->payload;
  const std::uint64_t constant = read_be(sizes, 4, 4);
  const std::uint64_t count = read_be(sizes, 8, 4);
  require(constant != 0 || count <= (sizes.size() - 12) / 4, "a sample-size table is cut short");
  // A nonzero constant is the size of every sample, and no table follows it.
  for (std::uint64_t i = 0; i < count; ++i) samples.sizes.push_back(constant != 0 ? constant : read_be(sizes, 12 + i * 4, 4));
  const View runs = stsc->payload;
  const std::uint64_t entries = read_be(runs, 4, 4);
  require(entries >= 1 && entries <= (runs.size() - 8) / 12, "a sample-to-chunk table is cut short");
  std::size_t sample = 0;
  for (std::uint64_t e = 0; e < entries; ++e) {
    const std::uint64_t first = read_be(runs, 8 + e * 12, 4);
    const std::uint64_t per_chunk = read_be(runs, 12 + e * 12, 4);
    // A run lasts until the next run's first chunk, the final one through the last chunk. With 4
    // chunks and the runs (1, 3 samples) and (3, 2 samples), chunks 1 and 2 hold three each, 3 and
    // 4 two each: ten samples.
    const std::uint64_t last = e + 1 < entries ? read_be(runs, 8 + (e + 1) * 12, 4) : chunks.offsets.size() + 1;
    require(first >= 1 && last >= first && last <= chunks.offsets.size() + 1, "a sample-to-chunk table is out of order");
    for (std::uint64_t chunk = first; chunk < last; ++chunk) {
      std::uint64_t at = chunks.offsets[chunk - 1];
      for (std::uint64_t i = 0; i < per_chunk; ++i, ++sample) {
        // Tested before sizes[sample] is read below; the check after the loops catches the
        // opposite case, samples that no chunk holds.
        require(sample < samples.sizes.size(), "chunks hold more samples than the track");
        samples.offsets.push_back(at);
        samples.chunk_start.push_back(i == 0);
        at += samples.sizes[sample];
      }
    }
  }
  require(sample == samples.sizes.size(), "chunks hold fewer samples than the track");
  return samples;
}

// One parameter-set unit of a sample: where it stands and its bytes.
struct InSample {
  std::uint64_t at = 0;  // its length field, from the sample's start
  std::uint64_t length = 0;
  Bytes unit;
};

// The parameter-set units of one sample, read unit header by unit header.
std::vector<InSample> sample_sets(const File& file, const Codec& codec, std::uint64_t offset, std::uint64_t size) {
  std::vector<InSample> found;
  std::uint64_t at = 0;
  while (at < size) {
    require(size - at >= codec.length_size + 1, "a sample's unit lengths do not frame it");
    // Reads the length field and at most two header bytes, so the picture data of a large sample
    // is not loaded just to look for sets.
    const Bytes head = file.read(offset + at, std::min<std::uint64_t>(size - at, codec.length_size + 2));
    const std::uint64_t length = read_be(head, 0, codec.length_size);
    // A length of at least 1 also guarantees that the loop advances.
    require(length >= 1 && length <= size - at - codec.length_size, "a sample's unit lengths do not frame it");
    const View header = View(head).subspan(codec.length_size);
    // The header is cut to the unit's length, or a one-byte unit would borrow the first byte of
    // the next unit's length field.
    if (codec.set(header.first(std::min<std::size_t>(header.size(), length)))) {
      found.push_back({at, length, file.read(offset + at + codec.length_size, length)});
    }
    at += codec.length_size + length;
  }
  return found;
}

// ---- one track ----

struct TrackPlan {
  // Points into the movie tree of rewrite(), which must stay in place while the plan is used.
  Node* stbl = nullptr;
  ChunkOffsets chunks;  // rewritten for a described track
  bool described = false;
  std::uint32_t entry = 0;
  std::uint64_t descriptions = 0;
  std::uint64_t removed = 0;
  // A sample to shorten in place: where it is and what it becomes.
  struct Shortened {
    // The old place and size, before any shift of the media data; `bytes` is never empty.
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    Bytes bytes;
  };
  std::vector<Shortened> shortened;
};

// The fixed fields of a video sample entry, behind its box header; its child boxes start right
// after them.
constexpr std::size_t kVisualEntryFields = 78;
constexpr std::size_t kVisualWidthAt = 24;  // width and height, two bytes each

// Describes the runs of one avc3/hev1 track; nothing for another track.
void plan_track(const File& file, TrackPlan& plan) {
  Node& stbl = *plan.stbl;
  // Read before the early returns below: place_offsets rewrites the offsets of audio and other
  // untouched tracks too, because a growing movie box can shift their data as well.
  plan.chunks = read_offsets(stbl);
  Node* stsd = child_of(stbl, fourcc("stsd"));
  require(stsd != nullptr, "a track has no sample descriptions");
  const View descriptions = stsd->payload;
  // A track that already has several descriptions, or none, is left as it is.
  if (read_be(descriptions, 4, 4) != 1) return;
  const std::vector<Child> entries = split(descriptions.subspan(8), nullptr);
  require(entries.size() == 1, "a sample-description table is malformed");
  const Child& entry = entries.front();
  Codec codec;
  if (entry.type == fourcc("hev1")) {
    codec.hevc = true;
  } else if (entry.type != fourcc("avc3")) {
    return;
  }
  require(entry.payload.size() >= kVisualEntryFields, "a video sample entry is cut short");
  View entry_tail;
  const std::vector<Child> boxes = split(entry.payload.subspan(kVisualEntryFields), &entry_tail);
  const std::uint32_t config_type = codec.hevc ? fourcc("hvcC") : fourcc("avcC");
  const auto config = std::find_if(boxes.begin(), boxes.end(), [config_type](const Child& c) { return c.type == config_type; });
  require(config != boxes.end(), "a video sample entry has no configuration record");
  const View original = config->payload;
  require(original.size() >= (codec.hevc ? 23u : 6u) && original[0] == 1, "the track's configuration record is malformed");
  // The low two bits hold the length size less one: 3 means four-byte lengths.
  codec.length_size = (original[codec.hevc ? 21 : 4] & 3u) + 1;
  require(codec.length_size != 3, "the track's length fields are three bytes long");

  const Samples samples = read_samples(stbl, plan.chunks);
  // Carried from sample to sample: a set stays in force until another with the same key replaces
  // it.
  SetsInForce in_force = record_sets(codec, original);
  std::vector<SetsInForce> described;
  std::vector<std::uint32_t> description_of(samples.sizes.size());
  std::vector<std::uint64_t> new_offset(samples.sizes.size()), new_size(samples.sizes.size());
  for (std::size_t s = 0; s < samples.sizes.size(); ++s) {
    const std::vector<InSample> sets = sample_sets(file, codec, samples.offsets[s], samples.sizes[s]);
    // All sets of a sample are applied before its description is chosen, so the sample is
    // described with the sets it brings itself.
    for (const InSample& set : sets) {
      const auto key = codec.key(set.unit);
      require(key.has_value(), "a parameter set inside a sample does not read");
      // An hvcC record holds the base layer's sets; a further layer's belong in a box FFmpeg does not write.
      require(!codec.hevc || ((set.unit[0] & 1) == 0 && (set.unit[1] >> 3) == 0),
              "a parameter set belongs to a layer above the base layer");
      in_force[*key] = set.unit;
    }
    // The whole collections are compared, so a return to earlier sets reuses their description:
    // runs A, B, A give the indices 0, 1, 0 and two descriptions.
    auto known = std::find(described.begin(), described.end(), in_force);
    if (known == described.end()) {
      described.push_back(in_force);
      known = described.end() - 1;
    }
    description_of[s] = static_cast<std::uint32_t>(known - described.begin());
    new_offset[s] = samples.offsets[s];
    new_size[s] = samples.sizes[s];
    // HEVC keeps none; H.264 keeps a set whose bytes its description holds.
    std::vector<const InSample*> removed;
    // If an H.264 sample carries one id twice with different bytes, the last is in force and the
    // earlier one is cut. The keys were checked in the loop above.
    for (const InSample& set : sets) {
      if (codec.hevc || in_force[*codec.key(set.unit)] != set.unit) removed.push_back(&set);
    }
    if (removed.empty()) continue;
    const Bytes whole = file.read(samples.offsets[s], samples.sizes[s]);
    Bytes kept;
    std::uint64_t at = 0;
    // Copies the stretches between the removed units, which sample_sets returned in file order;
    // each cut takes the length field along with the unit.
    for (const InSample* set : removed) {
      kept.insert(kept.end(), whole.begin() + static_cast<std::ptrdiff_t>(at), whole.begin() + static_cast<std::ptrdiff_t>(set->at));
      at = set->at + codec.length_size + set->length;
    }
    kept.insert(kept.end(), whole.begin() + static_cast<std::ptrdiff_t>(at), whole.end());
    require(!kept.empty(), "a sample holds nothing but parameter sets");
    plan.removed += removed.size();
    new_size[s] = kept.size();
    // The shortened sample ends where the old one did. One of 500 bytes at 1000 that loses 40
    // becomes 460 bytes at 1040, and its neighbour at 1500 still follows directly.
    new_offset[s] = samples.offsets[s] + samples.sizes[s] - kept.size();
    // Kept in memory, not written: a later sample or track may still be refused, and the file must
    // then be as it was.
    plan.shortened.push_back({samples.offsets[s], samples.sizes[s], std::move(kept)});
  }

  // The descriptions: the first entry's boxes around each run's record, at
  // the size the run's SPS codes (a recording may switch resolution).
  const std::uint32_t written = codec.hevc ? fourcc("hvc1") : fourcc("avc1");
  Bytes table = {0, 0, 0, 0};
  std::copy_n(descriptions.begin(), 4, table.begin());
  put_be(table, described.size(), 4);
  for (const SetsInForce& sets : described) {
    Bytes payload(entry.payload.begin(), entry.payload.begin() + kVisualEntryFields);
    // When the SPS does not read, the entry keeps the width and height it had.
    if (const auto size = run_picture_size(codec, sets)) {
      Bytes fields;
      put_be(fields, size->width, 2);
      put_be(fields, size->height, 2);
      std::copy(fields.begin(), fields.end(), payload.begin() + kVisualWidthAt);
    }
    // Box order is kept; only the configuration record is replaced.
    for (const Child& box : boxes) {
      if (box.type == config_type) {
        const Bytes record = codec.hevc ? hvcc_record(sets, codec.length_size, original) : avcc_record(sets, codec.length_size);
        append_box(payload, config_type, record);
      } else {
        payload.insert(payload.end(), box.whole.begin(), box.whole.end());
      }
    }
    payload.insert(payload.end(), entry_tail.begin(), entry_tail.end());
    append_box(table, written, payload);
  }
  // Frees the bytes that `descriptions`, `entry`, `boxes` and `original` look into, so none of
  // them may be used below this line.
  stsd->payload = std::move(table);

  // Chunks split where a description changes or a shortened sample starts.
  std::vector<std::uint64_t> chunk_offsets;
  struct ChunkRun {
    std::uint64_t first = 0;  // 1-based chunk number
    std::uint64_t samples = 0;
    std::uint32_t description = 0;
  };
  std::vector<std::uint64_t> per_chunk;
  std::vector<std::uint32_t> chunk_description;
  for (std::size_t s = 0; s < samples.sizes.size(); ++s) {
    // Samples of a chunk must be contiguous and share one description. In the example above, the
    // sample now at 1040 opens a chunk because the one before ends at 1000, and the sample at 1500
    // joins it.
    const bool starts = s == 0 || samples.chunk_start[s] || description_of[s] != description_of[s - 1] ||
                        new_offset[s] != new_offset[s - 1] + new_size[s - 1];
    if (starts) {
      chunk_offsets.push_back(new_offset[s]);
      per_chunk.push_back(0);
      chunk_description.push_back(description_of[s]);
    }
    ++per_chunk.back();
  }
  std::vector<ChunkRun> runs;
  for (std::size_t c = 0; c < per_chunk.size(); ++c) {
    // Consecutive chunks alike in count and description share one entry: counts of 5, 5 and 3
    // under one description give the runs (1, 5) and (3, 3).
    if (runs.empty() || runs.back().samples != per_chunk[c] || runs.back().description != chunk_description[c]) {
      runs.push_back({c + 1, per_chunk[c], chunk_description[c]});
    }
  }
  Bytes stsc = {0, 0, 0, 0};
  put_be(stsc, runs.size(), 4);
  for (const ChunkRun& run : runs) {
    put_be(stsc, run.first, 4);
    put_be(stsc, run.samples, 4);
    // The table counts descriptions from 1, description_of from 0.
    put_be(stsc, run.description + 1, 4);
  }
  child_of(stbl, fourcc("stsc"))->payload = std::move(stsc);
  // Version and flags, then a constant size of zero, which says that a size per sample follows.
  // Samples that once shared a size may differ now.
  Bytes stsz = {0, 0, 0, 0, 0, 0, 0, 0};
  put_be(stsz, new_size.size(), 4);
  for (const std::uint64_t size : new_size) {
    require(size <= 0xFFFFFFFFu, "a sample is too large");
    put_be(stsz, size, 4);
  }
  child_of(stbl, fourcc("stsz"))->payload = std::move(stsz);
  // From here on the plan holds the new chunks, still at their places before any shift.
  plan.chunks.offsets = std::move(chunk_offsets);
  plan.described = true;
  plan.entry = written;
  plan.descriptions = described.size();
}

// Writes every track's chunk offsets moved by `delta`, as co64 where one no longer fits 32 bits.
void place_offsets(std::vector<TrackPlan>& tracks, std::int64_t delta) {
  // The shift is added while writing and the plan's offsets stay unshifted, so the function can
  // run again with another delta.
  for (TrackPlan& track : tracks) {
    // A negative delta wraps in the unsigned sum and still gives the right offset: 5000 with -100
    // is 4900. A track that came with co64 keeps it.
    const bool wide = track.chunks.wide || std::any_of(track.chunks.offsets.begin(), track.chunks.offsets.end(),
                                                       [delta](std::uint64_t o) { return o + delta > 0xFFFFFFFFu; });
    Bytes table = {0, 0, 0, 0};
    put_be(table, track.chunks.offsets.size(), 4);
    for (const std::uint64_t offset : track.chunks.offsets) put_be(table, offset + static_cast<std::uint64_t>(delta), wide ? 8 : 4);
    auto& children = track.stbl->children;
    // Matches either type, since an earlier pass may have changed it; read_offsets has made sure
    // that one of them exists.
    const auto old = std::find_if(children.begin(), children.end(), [](const Node& n) {
      return n.type == fourcc("stco") || n.type == fourcc("co64");
    });
    old->type = wide ? fourcc("co64") : fourcc("stco");
    old->payload = std::move(table);
  }
}

struct TopBox {
  std::uint32_t type = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

std::vector<TopBox> top_level(const File& file) {
  std::vector<TopBox> boxes;
  for (std::uint64_t at = 0; at < file.size();) {
    require(file.size() - at >= 8, "the file ends inside a box header");
    // A 16-byte header exists only with a 64-bit size; the last box may be shorter than that.
    const Bytes head = file.read(at, std::min<std::uint64_t>(16, file.size() - at));
    std::uint64_t size = read_be(head, 0, 4);
    // Size 1 means that the real size follows the type in eight bytes, and size 0 that the box
    // runs to the end of the file.
    if (size == 1) size = read_be(head, 8, 8);
    if (size == 0) size = file.size() - at;
    // The minimum of 8 makes the loop advance, and the upper bound makes the boxes cover the file
    // without a gap.
    require(size >= 8 && size <= file.size() - at, "a top-level box runs past the file's end");
    boxes.push_back({static_cast<std::uint32_t>(read_be(head, 4, 4)), at, size});
    at += size;
  }
  return boxes;
}

SampleDescriptionRuns rewrite(const std::filesystem::path& path) {
  File file(path);
  const std::vector<TopBox> boxes = top_level(file);
  const auto is = [](std::uint32_t type) { return [type](const TopBox& box) { return box.type == type; }; };
  require(std::count_if(boxes.begin(), boxes.end(), is(fourcc("moov"))) == 1, "the file holds no single movie box");
  require(std::none_of(boxes.begin(), boxes.end(), is(fourcc("moof"))), "the file is fragmented");
  const TopBox movie = *std::find_if(boxes.begin(), boxes.end(), is(fourcc("moov")));
  const auto media = std::find_if(boxes.begin(), boxes.end(), is(fourcc("mdat")));
  const Bytes movie_bytes = file.read(movie.offset, movie.size);
  // Size field 1 marks the long header, eight bytes more to skip.
  const std::size_t header = read_be(movie_bytes, 0, 4) == 1 ? 16 : 8;
  Node moov = parse(fourcc("moov"), View(movie_bytes).subspan(header));

  std::vector<TrackPlan> tracks;
  for (Node& trak : moov.children) {
    if (trak.type != fourcc("trak")) continue;
    Node* mdia = child_of(trak, fourcc("mdia"));
    Node* minf = mdia != nullptr ? child_of(*mdia, fourcc("minf")) : nullptr;
    Node* stbl = minf != nullptr ? child_of(*minf, fourcc("stbl")) : nullptr;
    if (stbl == nullptr) continue;
    TrackPlan& plan = tracks.emplace_back();
    plan.stbl = stbl;
  }
  SampleDescriptionRuns result;
  // Planning changes only the tree in memory, so a refusal in any track leaves the file untouched.
  for (TrackPlan& plan : tracks) {
    plan_track(file, plan);
    if (!plan.described) continue;
    result.entry = plan.entry;
    // The largest count of one track, whereas the removed sets are summed over the tracks.
    result.descriptions = std::max(result.descriptions, plan.descriptions);
    result.sets_removed += plan.removed;
  }

  // A movie in front of the media data stays there, the data behind it moved
  // by its growth; a movie behind it is rewritten where it stands.
  const bool front = media != boxes.end() && movie.offset < media->offset;
  const std::uint64_t movie_end = movie.offset + movie.size;
  Bytes after_movie;  // boxes behind a movie at the end, kept behind it
  if (!front) {
    // These bytes are held in memory while the movie is written over their old place, hence the
    // limit of 16 MiB.
    require(file.size() - movie_end <= (16u << 20), "too much follows the movie box");
    after_movie = file.read(movie_end, file.size() - movie_end);
  }
  // The movie's size depends on the offsets' width, so it is settled in turn.
  const auto shift_for = [&](std::uint64_t size) -> std::int64_t {
    return front ? static_cast<std::int64_t>(size) - static_cast<std::int64_t>(movie.size) : 0;
  };
  std::int64_t delta = shift_for(movie.size);
  Bytes written;
  // Each pass lays the movie out for an assumed shift and stops when its size confirms it. A movie
  // growing from 1000 to 1300 bytes gives 300 for the second pass; if that pushes a track past 32
  // bits, its offsets take four bytes more each and another pass follows. Behind the media the
  // shift is 0 and one pass is enough.
  for (int attempt = 0;; ++attempt) {
    place_offsets(tracks, delta);
    written = serialize(moov);
    if (shift_for(written.size()) == delta) break;
    require(attempt < 3, "the movie box's size does not settle");
    delta = shift_for(written.size());
  }

  // The file changes from here on. Samples go first, at their old offsets, because a move below
  // carries them along with the rest.
  for (const TrackPlan& plan : tracks) {
    for (const TrackPlan::Shortened& sample : plan.shortened) {
      const std::uint64_t freed = sample.size - sample.bytes.size();
      // The freed bytes at the old start are zeroed; the new offsets point behind them.
      file.write(sample.offset, Bytes(freed, 0));
      file.write(sample.offset + freed, sample.bytes);
    }
  }
  if (!front) {
    file.write(movie.offset, written);
    file.write(movie.offset + written.size(), after_movie);
    file.truncate(movie.offset + written.size() + after_movie.size());
  } else {
    // Taken before the move, whose shift the final size is reckoned from.
    const std::uint64_t end = file.size();
    // Must come before the movie is written: a movie that grew would otherwise overwrite the start
    // of what follows it.
    file.move(movie_end, end - movie_end, delta);
    file.write(movie.offset, written);
    // Cuts off the leftover bytes when the movie shrank.
    file.truncate(static_cast<std::uint64_t>(static_cast<std::int64_t>(end) + delta));
  }
  // Set last, so it is reached only after every write has succeeded.
  result.passed = true;
  return result;
}

}  // namespace

// The boundary for refusals: the reason goes into a fresh result, so counts from a rewrite that
// stopped partway do not reach the caller.
SampleDescriptionRuns describe_parameter_set_runs(const std::filesystem::path& path) {
  try {
    return rewrite(path);
  } catch (const Refused& refused) {
    SampleDescriptionRuns result;
    result.failure = refused.why;
    return result;
  } catch (const std::bad_alloc&) {
    SampleDescriptionRuns result;
    result.failure = "the file's tables did not fit in memory";
    return result;
  }
}

std::string fourcc_text(std::uint32_t value) {
  // Zero stands for no type and gives an empty string; otherwise the high byte comes first,
  // 0x61766331 giving avc1.
  if (value == 0) return {};
  return {static_cast<char>(value >> 24), static_cast<char>((value >> 16) & 0xFF), static_cast<char>((value >> 8) & 0xFF),
          static_cast<char>(value & 0xFF)};
}

}  // namespace veltrane::media::convert
