/*
 * Walks the box tree of an MP4 file held in memory and reports how its first video track stores
 * H.264 or HEVC parameter sets. read_track first gathers the sets of each sample description, then
 * the sample sizes, chunk offsets and chunk map, and uses these to step through the
 * length-prefixed units of the samples. Positions are absolute offsets into the one buffer, so
 * ranges can be passed around freely. Malformed structure is signalled by std::out_of_range, which
 * the public function turns into a result marked as not read.
 */
#include "tests/support/sample_entries.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

namespace veltrane::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Half open: `end` is the first byte after the range.
struct Range {
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct Box {
  std::string type;
  Range payload;
};

std::uint64_t be(const Bytes& b, std::size_t at, std::size_t count) {
  if (at + count > b.size()) throw std::out_of_range("field past the end");
  std::uint64_t value = 0;
  // Big-endian, as MP4 stores its numbers: the bytes 01 02 give 258.
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | b[at + i];
  return value;
}

std::vector<Box> boxes(const Bytes& b, Range range) {
  std::vector<Box> list;
  for (std::size_t at = range.begin; at + 8 <= range.end;) {
    // A size of 1 means a 64-bit size follows the type, and 0 means the box runs to its parent's
    // end. The size includes the header: a box at 100 with size 24 has its payload from 108 to
    // 124, and the next box starts at 124.
    std::uint64_t size = be(b, at, 4);
    std::size_t header = 8;
    if (size == 1) {
      size = be(b, at + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = range.end - at;
    }
    // A size below the header would place the payload's end before its start, and one too small to
    // advance could hold the loop in place.
    if (size < header || at + size > range.end) throw std::out_of_range("box past its parent");
    list.push_back({std::string(b.begin() + static_cast<std::ptrdiff_t>(at + 4), b.begin() + static_cast<std::ptrdiff_t>(at + 8)),
                    {at + header, at + size}});
    at += size;
  }
  return list;
}

std::optional<Range> child(const Bytes& b, Range range, const std::string& type) {
  for (const Box& box : boxes(b, range)) {
    if (box.type == type) return box.payload;
  }
  return std::nullopt;
}

// Takes the first child of each type in turn. Each type but the last must be a plain container, as
// its payload is read as boxes from the first byte.
Range path(const Bytes& b, Range range, std::initializer_list<const char*> types) {
  for (const char* type : types) {
    const auto found = child(b, range, type);
    if (!found) throw std::out_of_range(std::string("no ") + type);
    range = *found;
  }
  return range;
}

// The parameter sets of one description.
struct Description {
  bool hevc = false;
  std::uint64_t length_size = 4;
  std::set<Bytes> sets;
};

Bytes slice(const Bytes& b, std::size_t at, std::size_t length) {
  if (at + length > b.size()) throw std::out_of_range("unit past its record");
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + length));
}

Description read_record(const Bytes& b, Range record, bool hevc, VideoSampleEntries& found) {
  Description description;
  description.hevc = hevc;
  std::size_t at = record.begin;
  std::set<unsigned> types;
  // The low two bits hold the length size minus one, so 3 means 4-byte unit lengths. The byte sits
  // at offset 21 of an hvcC record and 4 of an avcC record.
  description.length_size = (be(b, at + (hevc ? 21 : 4), 1) & 3) + 1;
  if (hevc) {
    const unsigned arrays = static_cast<unsigned>(be(b, at + 22, 1));
    at += 23;
    for (unsigned a = 0; a < arrays; ++a) {
      const unsigned head = static_cast<unsigned>(be(b, at, 1));
      const unsigned type = head & 0x3F;
      const unsigned count = static_cast<unsigned>(be(b, at + 1, 2));
      at += 3;
      // Types 32 to 34 are the HEVC video, sequence and picture parameter sets. A clear top bit
      // says that more sets of the type may appear in the samples.
      if (type >= 32 && type <= 34) {
        types.insert(type);
        if ((head & 0x80) == 0) ++found.incomplete_arrays;
      }
      for (unsigned u = 0; u < count; ++u) {
        const std::size_t length = be(b, at, 2);
        if (type >= 32 && type <= 34) description.sets.insert(slice(b, at + 2, length));
        at += 2 + length;
      }
    }
    if (types.size() != 3) ++found.missing_sets;
  } else {
    // The low five bits count the sequence sets; the picture set count further on uses its whole
    // byte.
    const unsigned sps = static_cast<unsigned>(be(b, at + 5, 1)) & 0x1F;
    at += 6;
    for (unsigned u = 0; u < sps; ++u) {
      const std::size_t length = be(b, at, 2);
      description.sets.insert(slice(b, at + 2, length));
      at += 2 + length;
    }
    const unsigned pps = static_cast<unsigned>(be(b, at, 1));
    at += 1;
    for (unsigned u = 0; u < pps; ++u) {
      const std::size_t length = be(b, at, 2);
      description.sets.insert(slice(b, at + 2, length));
      at += 2 + length;
    }
    if (sps == 0 || pps == 0) ++found.missing_sets;
  }
  // be and slice check against the end of the file, so a record that runs into the next box is
  // noticed only here.
  if (at > record.end) throw std::out_of_range("record past its box");
  return description;
}

// HEVC keeps the type in the six bits above the lowest, so 0x40 gives 32; H.264 keeps it in the
// low five, so 0x67 gives 7.
bool parameter_set(bool hevc, std::uint8_t first) {
  if (hevc) {
    const unsigned type = (first >> 1) & 0x3F;
    return type >= 32 && type <= 34;
  }
  const unsigned type = first & 0x1F;
  return type == 7 || type == 8 || type == 13;
}

void read_track(const Bytes& b, Range trak, VideoSampleEntries& found) {
  const Range stbl = path(b, trak, {"mdia", "minf", "stbl"});
  const Range stsd = path(b, stbl, {"stsd"});
  std::vector<Description> descriptions;
  // The eight bytes skipped are the version, the flags and the entry count.
  for (const Box& entry : boxes(b, {stsd.begin + 8, stsd.end})) {
    found.entries.push_back(entry.type);
    found.sizes.push_back(std::to_string(be(b, entry.payload.begin + 24, 2)) + "x" +
                          std::to_string(be(b, entry.payload.begin + 26, 2)));
    const bool hevc = entry.type == "hvc1" || entry.type == "hev1";
    // A video entry has 78 bytes of fixed fields, width and height among them, before its child
    // boxes.
    const Range children{entry.payload.begin + 78, entry.payload.end};
    const auto record = child(b, children, hevc ? "hvcC" : "avcC");
    if (!record) throw std::out_of_range("no configuration record");
    descriptions.push_back(read_record(b, *record, hevc, found));
  }
  const Range stsz = path(b, stbl, {"stsz"});
  const std::uint64_t constant = be(b, stsz.begin + 4, 4);
  const std::uint64_t count = be(b, stsz.begin + 8, 4);
  std::vector<std::uint64_t> sizes;
  // A nonzero constant is the size of every sample, and no table of sizes follows.
  for (std::uint64_t i = 0; i < count; ++i) sizes.push_back(constant != 0 ? constant : be(b, stsz.begin + 12 + i * 4, 4));
  std::vector<std::uint64_t> offsets;
  if (const auto stco = child(b, stbl, "stco")) {
    for (std::uint64_t i = 0; i < be(b, stco->begin + 4, 4); ++i) offsets.push_back(be(b, stco->begin + 8 + i * 4, 4));
  } else {
    const Range co64 = path(b, stbl, {"co64"});
    for (std::uint64_t i = 0; i < be(b, co64.begin + 4, 4); ++i) offsets.push_back(be(b, co64.begin + 8 + i * 8, 8));
  }
  const Range stsc = path(b, stbl, {"stsc"});
  const std::uint64_t entries = be(b, stsc.begin + 4, 4);
  std::size_t sample = 0;
  for (std::uint64_t chunk = 1; chunk <= offsets.size(); ++chunk) {
    std::uint64_t per_chunk = 0;
    std::uint64_t index = 0;
    // An entry applies from its first chunk until the next entry's, with chunks numbered from 1.
    // With entries starting at 1 and 4, chunk 3 uses the first. If none applies, `index` stays 0
    // and is rejected below.
    for (std::uint64_t e = 0; e < entries; ++e) {
      if (be(b, stsc.begin + 8 + e * 12, 4) > chunk) break;
      per_chunk = be(b, stsc.begin + 12 + e * 12, 4);
      index = be(b, stsc.begin + 16 + e * 12, 4);
    }
    if (index == 0 || index > descriptions.size()) throw std::out_of_range("a chunk names no description");
    const Description& description = descriptions[index - 1];
    const std::uint64_t length_size = description.length_size;
    std::uint64_t at = offsets[chunk - 1];
    for (std::uint64_t i = 0; i < per_chunk && sample < sizes.size(); ++i, ++sample) {
      found.used.push_back(static_cast<std::uint32_t>(index));
      const std::uint64_t end = at + sizes[sample];
      bool with_sets = false;
      std::uint64_t unit = at;
      // With 4-byte lengths, a sample from 100 to 130 holding two 11-byte units steps to 115 and
      // then 130. A zero or overlong length stops short of `end`, which counts as one framing
      // error for the sample.
      while (unit + length_size < end) {
        const std::uint64_t length = be(b, unit, length_size);
        if (length == 0 || unit + length_size + length > end) break;
        if (parameter_set(description.hevc, b[unit + length_size])) {
          with_sets = true;
          // An HEVC set inside a sample counts even if the description holds the same bytes; an
          // H.264 set counts only when the description lacks them.
          if (description.hevc || description.sets.count(slice(b, unit + length_size, length)) == 0) {
            ++found.undescribed_sets;
          }
        }
        unit += length_size + length;
      }
      if (unit != end) ++found.framing_errors;
      if (with_sets) ++found.samples_with_sets;
      at = end;
    }
  }
  // `sample` cannot pass the number of sizes, so this throws when the chunks run out first.
  if (sample != sizes.size()) throw std::out_of_range("chunks hold another number of samples");
}

}  // namespace

VideoSampleEntries read_video_sample_entries(const std::filesystem::path& file) {
  VideoSampleEntries found;
  std::ifstream in(file, std::ios::binary);
  const Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    // A file that cannot be opened gives an empty buffer, so the search for moov throws and the
    // result is not read.
    const Range moov = path(b, {0, b.size()}, {"moov"});
    for (const Box& box : boxes(b, moov)) {
      if (box.type != "trak") continue;
      const Range hdlr = path(b, box.payload, {"mdia", "hdlr"});
      if (std::string(b.begin() + static_cast<std::ptrdiff_t>(hdlr.begin + 8),
                      b.begin() + static_cast<std::ptrdiff_t>(hdlr.begin + 12)) != "vide") {
        continue;
      }
      read_track(b, box.payload, found);
      found.read = true;
      break;
    }
  } catch (const std::out_of_range&) {
    // Entries and counts gathered before the failure stay in the result, so callers must look at
    // `read` first.
    found.read = false;
  }
  return found;
}

}  // namespace veltrane::test
