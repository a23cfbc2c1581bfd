#include "media/foundation/ffmpeg/cut_short_input.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/foundation/ffmpeg/broken_off_access_unit.h"
#include "media/foundation/ffmpeg/broken_off_packet.h"

namespace veltrane::media::ffmpeg {
namespace {

// Puts the input's byte stream back where the demuxer left it. The checks
// read through that stream, not a second open of the name, which could name
// another file by now.
class PositionKept {
 public:
  explicit PositionKept(AVIOContext* io) : io_(io), at_(avio_tell(io)) {}
  ~PositionKept() {
    if (at_ >= 0) avio_seek(io_, at_, SEEK_SET);
  }
  PositionKept(const PositionKept&) = delete;
  PositionKept& operator=(const PositionKept&) = delete;

 private:
  AVIOContext* io_;
  std::int64_t at_;
};

// `count` bytes from `offset`, fewer at the file's end.
std::string read_at(AVIOContext* io, std::int64_t offset, std::size_t count) {
  if (avio_seek(io, offset, SEEK_SET) < 0) return {};
  std::string bytes(count, '\0');
  const int read = avio_read(io, reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count));
  bytes.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
  return bytes;
}

std::string read_head(AVIOContext* io, std::size_t count) {
  const PositionKept kept(io);
  return read_at(io, 0, count);
}

bool demuxer_is(const AVFormatContext* input, std::string_view family) {
  return input->iformat != nullptr && input->iformat->name != nullptr &&
         std::string_view(input->iformat->name).starts_with(family);
}

std::string seconds_text(std::int64_t duration) {
  if (duration == AV_NOPTS_VALUE || duration <= 0) return {};
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.3f s", static_cast<double>(duration) / AV_TIME_BASE);
  return text.data();
}

struct StreamWords {
  const char* many;
  const char* one;
};

StreamWords words_of(AVMediaType type) {
  if (type == AVMEDIA_TYPE_VIDEO) return {"video pictures", "picture"};
  if (type == AVMEDIA_TYPE_AUDIO) return {"audio frames", "frame"};
  return {"packets", "packet"};
}

// The sample index a demuxer read with the header (the sample tables of MP4
// and MOV, AVI's idx1): where each sample lies in the file.
// The stream named is the first video stream the cut reaches, else the first
// stream it reaches.
std::optional<CutShortInput> cut_by_index(AVFormatContext* input, std::int64_t file_bytes) {
  std::int64_t needed = 0;
  AVStream* named = nullptr;
  for (unsigned s = 0; s < input->nb_streams; ++s) {
    AVStream* stream = input->streams[s];
    const int count = avformat_index_get_entries_count(stream);
    bool reached = false;
    for (int i = 0; i < count; ++i) {
      const AVIndexEntry* entry = avformat_index_get_entry(stream, i);
      if (entry == nullptr || entry->pos < 0 || entry->size <= 0) continue;
      const std::int64_t end = entry->pos + entry->size;
      if (end > needed) needed = end;
      if (end > file_bytes) reached = true;
    }
    if (!reached) continue;
    const bool video = stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    if (named == nullptr || (video && named->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)) named = stream;
  }
  if (named == nullptr) return std::nullopt;

  const int count = avformat_index_get_entries_count(named);
  int whole = 0;
  bool straddled = false;
  for (int i = 0; i < count; ++i) {
    const AVIndexEntry* entry = avformat_index_get_entry(named, i);
    if (entry == nullptr || entry->pos < 0) continue;
    const std::int64_t end = entry->pos + entry->size;
    if (end <= file_bytes) ++whole;
    else if (entry->pos < file_bytes) straddled = true;
  }
  const StreamWords words = words_of(named->codecpar->codec_type);
  CutShortInput cut;
  cut.listed = std::to_string(count) + " " + words.many;
  if (straddled) cut.data_end = "inside " + std::string(words.one) + " " + std::to_string(whole + 1);
  else if (whole > 0) cut.data_end = "after " + std::string(words.one) + " " + std::to_string(whole);
  else cut.data_end = "before its first " + std::string(words.one);
  cut.file_bytes = file_bytes;
  cut.needed_bytes = needed;
  return cut;
}

// A Matroska element number (ID or size) at `at`: its value with the length
// marker removed, and its length; none past the buffer or for a malformed one.
struct Vint {
  std::uint64_t value = 0;
  std::size_t length = 0;
  bool unknown = false;  // a size of all ones: not known when it was written
};

std::optional<Vint> read_vint(std::string_view bytes, std::size_t at, bool keep_marker) {
  if (at >= bytes.size()) return std::nullopt;
  const auto first = static_cast<unsigned char>(bytes[at]);
  std::size_t length = 1;
  while (length <= 8 && (first & (0x80u >> (length - 1))) == 0) ++length;
  if (length > 8 || at + length > bytes.size()) return std::nullopt;
  Vint vint;
  vint.length = length;
  const unsigned marker_bits = (0x80u >> (length - 1)) - 1;
  vint.value = keep_marker ? first : (first & marker_bits);
  bool ones = (first & marker_bits) == marker_bits;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[at + i]);
    vint.value = (vint.value << 8) | byte;
    ones = ones && byte == 0xFF;
  }
  vint.unknown = !keep_marker && ones;
  return vint;
}

constexpr std::uint64_t kEbmlHeader = 0x1A45DFA3;
constexpr std::uint64_t kSegment = 0x18538067;

// Where a Matroska file's first segment's elements begin and the byte just
// past it, as its header gives it; none when its size is unknown or the
// header does not tell.
struct SegmentSpan {
  std::int64_t data = 0;
  std::int64_t end = 0;
  bool unknown_size = false;
};

// A segment of unknown size runs to `unknown_end`; none for one when it is negative.
std::optional<SegmentSpan> matroska_segment(std::string_view head, std::int64_t unknown_end = -1) {
  std::size_t at = 0;
  while (at < head.size()) {
    const auto id = read_vint(head, at, true);
    if (!id) return std::nullopt;
    const auto size = read_vint(head, at + id->length, false);
    if (!size) return std::nullopt;
    const std::size_t data = at + id->length + size->length;
    if (id->value == kSegment) {
      if (size->unknown) {
        if (unknown_end < 0) return std::nullopt;
        return SegmentSpan{static_cast<std::int64_t>(data), unknown_end, true};
      }
      return SegmentSpan{static_cast<std::int64_t>(data), static_cast<std::int64_t>(data + size->value)};
    }
    if (size->unknown || (at == 0 && id->value != kEbmlHeader)) return std::nullopt;
    at = data + size->value;
  }
  return std::nullopt;
}

std::optional<std::int64_t> matroska_segment_end(std::string_view head) {
  const auto segment = matroska_segment(head);
  if (!segment) return std::nullopt;
  return segment->end;
}

// The first of a segment's top-level elements (its Clusters, Cues, ...) that
// runs past the segment's declared end, read through `io` element by element
// (skipping their contents); none when each ends within it, or where an
// element of unknown size or unreadable bytes leave the walk unable to tell.
// An end of 0: the segment's end splits the element's header, so its own end
// is not known.
struct ElementPastEnd {
  std::uint64_t id = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// Whether the element number at `at` runs past the end of `bytes`: its
// length marker asks for more bytes than are left (none left at all counts).
bool vint_runs_past(std::string_view bytes, std::size_t at) {
  if (at >= bytes.size()) return true;
  const auto first = static_cast<unsigned char>(bytes[at]);
  if (first == 0) return false;  // no length marker: malformed, not cut
  std::size_t length = 1;
  while ((first & (0x80u >> (length - 1))) == 0) ++length;
  return at + length > bytes.size();
}

std::optional<ElementPastEnd> element_past_segment_end(AVIOContext* io, const SegmentSpan& segment) {
  const PositionKept kept(io);
  std::int64_t at = segment.data;
  while (at < segment.end) {
    const std::string head = read_at(io, at, 12);
    // Read as a file ending at the segment's declared end, an element header
    // that this end splits (inside its ID or its size) reads short: the
    // element begins and its end lies past the segment's (end 0: unknown).
    const bool header_split = static_cast<std::int64_t>(head.size()) < 12 &&
                              at + static_cast<std::int64_t>(head.size()) >= segment.end;
    const auto id = read_vint(head, 0, true);
    if (!id) {
      if (header_split && !head.empty() && vint_runs_past(head, 0)) return ElementPastEnd{0, at, 0};
      return std::nullopt;
    }
    const auto size = read_vint(head, id->length, false);
    if (!size && header_split && vint_runs_past(head, id->length)) return ElementPastEnd{id->value, at, 0};
    if (!size || size->unknown) return std::nullopt;
    const std::int64_t header_end = at + static_cast<std::int64_t>(id->length + size->length);
    if (size->value > static_cast<std::uint64_t>(INT64_MAX - header_end)) return std::nullopt;
    const std::int64_t end = header_end + static_cast<std::int64_t>(size->value);
    if (end > segment.end) return ElementPastEnd{id->value, at, end};
    at = end;
  }
  return std::nullopt;
}

std::string element_name(std::uint64_t id) {
  switch (id) {
    case 0x1F43B675: return "Cluster";
    case 0x1C53BB6B: return "Cues";
    case 0x114D9B74: return "SeekHead";
    case 0x1549A966: return "Info";
    case 0x1654AE6B: return "Tracks";
    case 0x1043A770: return "Chapters";
    case 0x1254C367: return "Tags";
    case 0x1941A469: return "Attachments";
    default: return "an element";
  }
}

// A segment read as a file ending at its declared size (the bytes after it
// being no part of it) whose declared end falls inside one of its elements:
// a size field written short, so that the rest of the recording lies past it.
// Whether `input` is a file read as if it ended at its segment's declared
// end, bytes that are no part of the segment following it.
bool read_to_segment_end(const AVFormatContext* input) {
  return input->url != nullptr && std::string_view(input->url).starts_with("subfile,");
}

// The cut of a segment whose declared end falls inside one of its elements.
std::optional<CutShortInput> cut_inside_element(AVIOContext* io, const SegmentSpan& segment) {
  const auto element = element_past_segment_end(io, segment);
  if (!element) return std::nullopt;
  CutShortInput cut;
  cut.told = CutShortInput::Told::inside_element;
  const std::string name = element_name(element->id);
  const std::string its = name == "an element" ? "" : "its ";
  if (element->end == 0) {
    cut.data_end = "inside the header of " + its + name + " that begins at byte " + std::to_string(element->start);
  } else {
    cut.data_end = "inside " + its + name + " from byte " + std::to_string(element->start) + " to byte " +
                   std::to_string(element->end);
  }
  cut.file_bytes = segment.end;
  cut.needed_bytes = element->end == 0 ? segment.end : element->end;
  return cut;
}

std::optional<CutShortInput> segment_cut_inside_element(AVFormatContext* input, std::int64_t file_bytes) {
  if (!read_to_segment_end(input)) return std::nullopt;
  const auto segment = matroska_segment(read_head(input->pb, 4096));
  if (!segment || segment->end != file_bytes) return std::nullopt;
  return cut_inside_element(input->pb, *segment);
}

// An AVI file's first RIFF chunk end; none for a size not yet written (zero
// or all ones, as a recorder leaves it until it closes the file).
std::optional<std::int64_t> riff_end(std::string_view head) {
  if (head.size() < 12 || head.substr(0, 4) != "RIFF") return std::nullopt;
  std::uint32_t size = 0;
  for (int i = 3; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(head[4 + i]);
  if (size == 0 || size == 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::int64_t>(size) + 8;
}

// An ISO BMFF box (MP4, MOV, 3GP) whose declared size runs past the file's end.
struct BoxPastEnd {
  std::string type;
  std::int64_t end = 0;
};

std::uint64_t big_endian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (const char byte : bytes) value = (value << 8) | static_cast<unsigned char>(byte);
  return value;
}

// Every writer names its boxes in printable ASCII; other bytes are no box
// (bytes after the last one) and promise nothing.
bool is_box_type(std::string_view type) {
  return std::all_of(type.begin(), type.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// The first box in [from, to), looking into moov and trak boxes, that runs
// past `file_bytes`. A file cut inside its moov still reads, the tracks after
// the cut missing or without a codec, as if it were whole; only the sizes of
// its boxes tell. A box sized "to the end of the file" (0) ends the walk, a
// 64-bit size (1) is read after the type.
std::optional<BoxPastEnd> box_past_end(AVIOContext* io, std::int64_t from, std::int64_t to,
                                       std::int64_t file_bytes) {
  std::int64_t at = from;
  while (at + 8 <= to) {
    const std::string head = read_at(io, at, 16);
    if (head.size() < 8) return std::nullopt;
    const std::string type = head.substr(4, 4);
    if (!is_box_type(type)) return std::nullopt;
    std::uint64_t size = big_endian(std::string_view(head).substr(0, 4));
    std::int64_t header = 8;
    if (size == 1) {
      if (head.size() < 16) return BoxPastEnd{type, at + 16};
      size = big_endian(std::string_view(head).substr(8, 8));
      header = 16;
    }
    const bool to_file_end = size == 0;
    if (!to_file_end && size < static_cast<std::uint64_t>(header)) return std::nullopt;
    if (!to_file_end && size > static_cast<std::uint64_t>(file_bytes - at)) {
      const auto room = static_cast<std::uint64_t>(INT64_MAX - at);
      return BoxPastEnd{type, size > room ? INT64_MAX : at + static_cast<std::int64_t>(size)};
    }
    const std::int64_t end = to_file_end ? file_bytes : at + static_cast<std::int64_t>(size);
    if (type == "moov" || type == "trak") {
      if (auto inner = box_past_end(io, at + header, end, file_bytes)) return inner;
    }
    if (to_file_end) return std::nullopt;
    at = end;
  }
  return std::nullopt;
}

// Whether the top-level boxes from the file's start to `file_bytes` lie whole
// in it, one of them an mdat and none a moov (the index of the samples, which
// a writer that appends puts after its mdat). An image file (HEIF, AVIF) keeps
// its index in a top-level meta box instead and is never taken for one.
bool moov_missing(AVIOContext* io, std::int64_t file_bytes) {
  std::int64_t at = 0;
  bool mdat = false;
  while (at + 8 <= file_bytes) {
    const std::string head = read_at(io, at, 16);
    if (head.size() < 8 || !is_box_type(head.substr(4, 4))) return false;
    const std::string type = head.substr(4, 4);
    if (type == "moov" || type == "meta" || type == "moof") return false;
    mdat = mdat || type == "mdat";
    std::uint64_t size = big_endian(std::string_view(head).substr(0, 4));
    if (size == 1) {
      if (head.size() < 16) return false;
      size = big_endian(std::string_view(head).substr(8, 8));
    }
    // A box sized to the end of the file ends the walk: nothing follows it.
    if (size == 0) return mdat;
    if (size < 8 || size > static_cast<std::uint64_t>(file_bytes - at)) return false;
    at += static_cast<std::int64_t>(size);
  }
  return mdat && at == file_bytes;
}

// A top-level element of a segment: where it starts, where its contents begin
// and where it ends.
struct Element {
  std::uint64_t id = 0;
  std::int64_t start = 0;
  std::int64_t data = 0;
  std::int64_t end = 0;
};

// The element at `at` read through `io`; one of unknown size runs to `limit`.
// None for unreadable bytes or one that runs past `limit`.
std::optional<Element> element_at(AVIOContext* io, std::int64_t at, std::int64_t limit) {
  const std::string head = read_at(io, at, 12);
  const auto id = read_vint(head, 0, true);
  if (!id) return std::nullopt;
  const auto size = read_vint(head, id->length, false);
  if (!size) return std::nullopt;
  const std::int64_t data = at + static_cast<std::int64_t>(id->length + size->length);
  if (size->unknown) return Element{id->value, at, data, limit};
  if (data > limit || size->value > static_cast<std::uint64_t>(limit - data)) return std::nullopt;
  return Element{id->value, at, data, data + static_cast<std::int64_t>(size->value)};
}

constexpr std::uint64_t kCluster = 0x1F43B675;

// The Clusters a walk over the segment's top-level elements from `from` (a
// cue's Cluster, else the segment's first element) finds last, at most two,
// the last one at the back; none where the walk cannot reach the segment's end.
std::optional<std::vector<Element>> last_clusters(AVIOContext* io, std::int64_t from, const SegmentSpan& segment) {
  std::vector<Element> clusters;
  std::int64_t at = from;
  while (at < segment.end) {
    const auto element = element_at(io, at, segment.end);
    if (!element) return std::nullopt;
    if (element->id == kCluster) {
      if (clusters.size() == 2) clusters.erase(clusters.begin());
      clusters.push_back(*element);
    }
    at = element->end;
  }
  return clusters;
}

// One track's blocks in the Clusters read: each block's time in the
// segment's ticks and its own duration where a BlockGroup gives it.
struct TrackBlocks {
  std::vector<std::int64_t> times;
  std::int64_t end = INT64_MIN;  // the latest end a block's own duration gives
};

// A Block's or SimpleBlock's track number and time relative to its Cluster.
struct BlockHead {
  bool read = false;
  std::uint64_t track = 0;
  std::int64_t relative = 0;
};

BlockHead block_head(AVIOContext* io, std::int64_t data) {
  const std::string head = read_at(io, data, 11);
  const auto track = read_vint(head, 0, false);
  if (!track || head.size() < track->length + 2) return {};
  const auto high = static_cast<unsigned char>(head[track->length]);
  const auto low = static_cast<unsigned char>(head[track->length + 1]);
  const auto relative = static_cast<std::int16_t>(static_cast<std::uint16_t>((high << 8) | low));
  return {true, track->value, relative};
}

std::uint64_t read_uint(AVIOContext* io, const Element& element) {
  const std::string bytes = read_at(io, element.data, static_cast<std::size_t>(std::min<std::int64_t>(8, element.end - element.data)));
  return big_endian(bytes);
}

// Adds the blocks of `cluster` to `tracks`; false for bytes that do not read as one.
bool read_cluster_blocks(AVIOContext* io, const Element& cluster, std::map<std::uint64_t, TrackBlocks>& tracks) {
  constexpr std::uint64_t kTimestamp = 0xE7, kSimpleBlock = 0xA3, kBlockGroup = 0xA0, kBlock = 0xA1,
                          kBlockDuration = 0x9B;
  std::int64_t cluster_time = 0;
  for (std::int64_t at = cluster.data; at < cluster.end;) {
    const auto child = element_at(io, at, cluster.end);
    if (!child) return false;
    BlockHead block;
    std::optional<std::uint64_t> duration;
    if (child->id == kTimestamp) cluster_time = static_cast<std::int64_t>(read_uint(io, *child));
    if (child->id == kSimpleBlock) block = block_head(io, child->data);
    if (child->id == kBlockGroup) {
      for (std::int64_t inner = child->data; inner < child->end;) {
        const auto part = element_at(io, inner, child->end);
        if (!part) return false;
        if (part->id == kBlock) block = block_head(io, part->data);
        if (part->id == kBlockDuration) duration = read_uint(io, *part);
        inner = part->end;
      }
    }
    if (block.read) {
      TrackBlocks& track = tracks[block.track];
      const std::int64_t time = cluster_time + block.relative;
      track.times.push_back(time);
      if (duration) track.end = std::max(track.end, time + static_cast<std::int64_t>(*duration));
    }
    at = child->end;
  }
  return true;
}

// Where a track's blocks end: each at its own duration's end, a block without
// one lasting the track's DefaultDuration (`frame`, in ticks) or the longest
// step between the track's blocks read, whichever is longer (only the block
// after it would tell its own length).
std::int64_t track_end(TrackBlocks track, std::int64_t frame) {
  std::sort(track.times.begin(), track.times.end());
  std::int64_t step = frame;
  for (std::size_t i = 1; i < track.times.size(); ++i) step = std::max(step, track.times[i] - track.times[i - 1]);
  return track.times.empty() ? track.end : std::max(track.end, track.times.back() + step);
}

// Each track's DefaultDuration in nanoseconds, by track number, from the
// segment's Tracks (among its first elements, ahead of its Clusters).
std::map<std::uint64_t, std::int64_t> default_durations(AVIOContext* io, const SegmentSpan& segment) {
  constexpr std::uint64_t kTracks = 0x1654AE6B, kTrackEntry = 0xAE, kTrackNumber = 0xD7,
                          kDefaultDuration = 0x23E383;
  std::map<std::uint64_t, std::int64_t> durations;
  for (std::int64_t at = segment.data; at < segment.end;) {
    const auto element = element_at(io, at, segment.end);
    if (!element || element->id == kCluster) break;
    if (element->id == kTracks) {
      for (std::int64_t entry_at = element->data; entry_at < element->end;) {
        const auto entry = element_at(io, entry_at, element->end);
        if (!entry) break;
        std::uint64_t number = 0;
        std::int64_t duration = 0;
        for (std::int64_t inner = entry->data; entry->id == kTrackEntry && inner < entry->end;) {
          const auto part = element_at(io, inner, entry->end);
          if (!part) break;
          if (part->id == kTrackNumber) number = read_uint(io, *part);
          if (part->id == kDefaultDuration) duration = static_cast<std::int64_t>(read_uint(io, *part) & INT64_MAX);
          inner = part->end;
        }
        if (number != 0 && duration > 0) durations[number] = duration;
        entry_at = entry->end;
      }
      break;
    }
    at = element->end;
  }
  return durations;
}

// A segment, bytes following its declared end, whose blocks end before the
// duration its Info names: a size field written short on a Cluster's end, so
// that the Clusters after it are no part of the segment. Read cheaply: the last two Clusters before the
// segment's end (found from the last cue before it, whose Cluster the Cues
// the demuxer read name) and, for each stream, the Cluster of its last cue
// (a subtitle shown past the pictures' end), never the whole file. A segment
// without a duration (a live recording) names nothing to compare.
std::optional<CutShortInput> segment_short_of_info(AVFormatContext* input, const SegmentSpan& segment) {
  if (input->duration == AV_NOPTS_VALUE || input->duration <= 0) return std::nullopt;
  const PositionKept kept(input->pb);
  std::vector<std::int64_t> cue_clusters;
  for (unsigned s = 0; s < input->nb_streams; ++s) {
    AVStream* stream = input->streams[s];
    std::int64_t last = -1;
    for (int i = avformat_index_get_entries_count(stream) - 1; i >= 0 && last < 0; --i) {
      const AVIndexEntry* entry = avformat_index_get_entry(stream, i);
      if (entry != nullptr && entry->pos >= segment.data && entry->pos < segment.end) last = entry->pos;
    }
    if (last >= 0) cue_clusters.push_back(last);
  }
  std::optional<std::vector<Element>> found;
  const auto last_cue = std::max_element(cue_clusters.begin(), cue_clusters.end());
  if (last_cue != cue_clusters.end()) {
    const auto cluster = element_at(input->pb, *last_cue, segment.end);
    if (cluster && cluster->id == kCluster) found = last_clusters(input->pb, *last_cue, segment);
  }
  if (!found) found = last_clusters(input->pb, segment.data, segment);
  if (!found) return std::nullopt;
  std::vector<Element> clusters = std::move(*found);
  for (const std::int64_t at : cue_clusters) {
    const auto cluster = element_at(input->pb, at, segment.end);
    if (!cluster || cluster->id != kCluster) continue;
    const bool read = std::any_of(clusters.begin(), clusters.end(),
                                  [&](const Element& known) { return known.start == at; });
    if (!read) clusters.push_back(*cluster);
  }

  std::map<std::uint64_t, TrackBlocks> tracks;
  for (const Element& cluster : clusters) {
    if (!read_cluster_blocks(input->pb, cluster, tracks)) return std::nullopt;
  }
  if (input->nb_streams == 0) return std::nullopt;
  // Every stream's clock is the segment's tick (its TimestampScale); the
  // blocks' times and the Info's duration are both rounded to it.
  const AVRational tick = input->streams[0]->time_base;
  const auto frames = default_durations(input->pb, segment);
  // A segment holding no block at all ends at 0.
  std::int64_t blocks_end = tracks.empty() ? 0 : AV_NOPTS_VALUE;
  for (const auto& [number, blocks] : tracks) {
    const auto frame = frames.find(number);
    const std::int64_t end =
        track_end(blocks, frame == frames.end() ? 0 : av_rescale_q(frame->second, AVRational{1, 1000000000}, tick));
    if (end != INT64_MIN) blocks_end = std::max(blocks_end, av_rescale_q(end, tick, AV_TIME_BASE_Q));
  }
  // Two ticks: the Info's duration and each block's time are rounded to a
  // tick apiece. Measured on right files (FFmpeg's .mkv and .webm with audio
  // and video, audio alone in AAC, AC-3, MP3, FLAC, Vorbis and Opus, SRT
  // subtitles shown past the pictures, VFR, 23.976 and 29.97, Cues in front,
  // and our own exports, edits and ranges into Matroska), the blocks so
  // counted end 0 to 66 ms after the duration, never before it; a segment
  // whose declared end drops even one Cluster falls a Cluster's span short.
  const std::int64_t tolerance = av_rescale_q(2, tick, AV_TIME_BASE_Q);
  if (blocks_end == AV_NOPTS_VALUE || input->duration - blocks_end <= tolerance) return std::nullopt;
  CutShortInput cut;
  cut.told = CutShortInput::Told::blocks_end;
  cut.listed = seconds_text(input->duration);
  cut.data_end = blocks_end > 0 ? seconds_text(blocks_end) : "0.000 s";
  cut.file_bytes = segment.end;
  cut.needed_bytes = segment.end;
  return cut;
}

constexpr std::uint64_t kCues = 0x1C53BB6B;

// The segment's Cues: an element ahead of its first Cluster, else the one
// its SeekHead names; none when neither is there to read.
std::optional<Element> segment_cues(AVIOContext* io, const SegmentSpan& segment) {
  constexpr std::uint64_t kSeekHead = 0x114D9B74, kSeek = 0x4DBB, kSeekId = 0x53AB, kSeekPosition = 0x53AC;
  std::optional<std::int64_t> named;
  for (std::int64_t at = segment.data; at < segment.end;) {
    const auto element = element_at(io, at, segment.end);
    if (!element || element->id == kCluster) break;
    if (element->id == kCues) return element;
    for (std::int64_t seek_at = element->data; element->id == kSeekHead && seek_at < element->end;) {
      const auto seek = element_at(io, seek_at, element->end);
      if (!seek) break;
      bool cues = false;
      std::optional<std::uint64_t> position;
      for (std::int64_t inner = seek->data; seek->id == kSeek && inner < seek->end;) {
        const auto part = element_at(io, inner, seek->end);
        if (!part) break;
        if (part->id == kSeekId) cues = big_endian(read_at(io, part->data, 4)) == kCues;
        if (part->id == kSeekPosition) position = read_uint(io, *part);
        inner = part->end;
      }
      if (cues && position && *position < static_cast<std::uint64_t>(segment.end - segment.data)) {
        named = segment.data + static_cast<std::int64_t>(*position);
      }
      seek_at = seek->end;
    }
    at = element->end;
  }
  if (!named) return std::nullopt;
  const auto cues = element_at(io, *named, segment.end);
  if (!cues || cues->id != kCues) return std::nullopt;
  return cues;
}

// One cue: its time in the segment's ticks and the byte its Cluster is said to begin at.
struct Cue {
  std::uint64_t time = 0;
  std::int64_t cluster = 0;
};

// What a segment's Cues say checked against its bytes: a cue whose Cluster
// position is inside the segment but names no Cluster there (an index written
// wrong or damaged since), and the first cue whose Cluster lies at or past the
// segment's end.
struct CuesChecked {
  std::optional<Cue> off_cluster;
  std::optional<Cue> past_end;
};

std::optional<CuesChecked> check_cues(AVIOContext* io, const SegmentSpan& segment) {
  constexpr std::uint64_t kCuePoint = 0xBB, kCueTime = 0xB3, kCueTrackPositions = 0xB7,
                          kCueClusterPosition = 0xF1;
  const PositionKept kept(io);
  const auto cues = segment_cues(io, segment);
  if (!cues) return std::nullopt;
  std::vector<Cue> listed;
  for (std::int64_t at = cues->data; at < cues->end;) {
    const auto point = element_at(io, at, cues->end);
    if (!point) break;
    Cue cue;
    std::vector<std::uint64_t> positions;
    for (std::int64_t inner = point->data; point->id == kCuePoint && inner < point->end;) {
      const auto part = element_at(io, inner, point->end);
      if (!part) break;
      if (part->id == kCueTime) cue.time = read_uint(io, *part);
      for (std::int64_t track_at = part->data; part->id == kCueTrackPositions && track_at < part->end;) {
        const auto field = element_at(io, track_at, part->end);
        if (!field) break;
        if (field->id == kCueClusterPosition) positions.push_back(read_uint(io, *field));
        track_at = field->end;
      }
      inner = part->end;
    }
    for (const std::uint64_t position : positions) {
      const auto room = static_cast<std::uint64_t>(INT64_MAX - segment.data);
      cue.cluster = position > room ? INT64_MAX : segment.data + static_cast<std::int64_t>(position);
      listed.push_back(cue);
    }
    at = point->end;
  }
  std::sort(listed.begin(), listed.end(), [](const Cue& a, const Cue& b) { return a.cluster < b.cluster; });
  listed.erase(std::unique(listed.begin(), listed.end(), [](const Cue& a, const Cue& b) { return a.cluster == b.cluster; }),
               listed.end());
  CuesChecked checked;
  const auto past = std::find_if(listed.begin(), listed.end(), [&](const Cue& cue) { return cue.cluster >= segment.end; });
  if (past != listed.end()) checked.past_end = *past;
  // The Clusters named inside the segment, read where they are said to begin:
  // the first, the last and evenly between them, at most kRead in all, so
  // that a long film's thousands of cues cost no more than a few reads.
  constexpr std::size_t kRead = 64;
  const auto inside = static_cast<std::size_t>(past - listed.begin());
  for (std::size_t i = 0; i < std::min(inside, kRead); ++i) {
    const std::size_t at = inside <= kRead ? i : i * (inside - 1) / (kRead - 1);
    if (big_endian(read_at(io, listed[at].cluster, 4)) != kCluster) {
      checked.off_cluster = listed[at];
      break;
    }
  }
  return checked;
}

// The first segment of a Matroska input, one of unknown size running to the
// end of what is read.
std::optional<SegmentSpan> any_segment(AVFormatContext* input) {
  const std::int64_t file_bytes = avio_size(input->pb);
  if (file_bytes <= 0) return std::nullopt;
  auto segment = matroska_segment(read_head(input->pb, 4096), file_bytes);
  if (segment) segment->end = std::min(segment->end, file_bytes);
  return segment;
}

// A segment whose Cues, every one inside it naming a Cluster, list Clusters
// at or past its end: its data ends before what its writer indexed.
std::optional<CutShortInput> cut_by_cues(AVFormatContext* input) {
  const auto segment = any_segment(input);
  if (!segment) return std::nullopt;
  const auto checked = check_cues(input->pb, *segment);
  if (!checked || !checked->past_end || checked->off_cluster) return std::nullopt;
  CutShortInput cut;
  cut.told = CutShortInput::Told::cues_past_end;
  const AVRational tick = input->nb_streams > 0 ? input->streams[0]->time_base : AVRational{1, 1000};
  const std::string at = seconds_text(av_rescale_q(static_cast<std::int64_t>(checked->past_end->time & INT64_MAX),
                                                   tick, AV_TIME_BASE_Q));
  cut.listed = "a Cluster" + (at.empty() ? std::string() : " at " + at);
  if (checked->past_end->cluster < INT64_MAX) {
    cut.listed += " that begins at byte " + std::to_string(checked->past_end->cluster);
  }
  cut.file_bytes = segment->end;
  cut.needed_bytes = checked->past_end->cluster;
  return cut;
}

// The media data of an MP4 or MOV file whose top-level boxes all lie whole in
// it: each mdat's contents, [start, end). None where a box runs past the end
// of the file (bytes are missing) or the boxes cannot be read.
std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> whole_file_media_data(AVIOContext* io,
                                                                                        std::int64_t file_bytes) {
  const PositionKept kept(io);
  std::vector<std::pair<std::int64_t, std::int64_t>> data;
  std::int64_t at = 0;
  while (at + 8 <= file_bytes) {
    const std::string head = read_at(io, at, 16);
    if (head.size() < 8 || !is_box_type(head.substr(4, 4))) return std::nullopt;
    std::uint64_t size = big_endian(std::string_view(head).substr(0, 4));
    std::int64_t header = 8;
    if (size == 1) {
      if (head.size() < 16) return std::nullopt;
      size = big_endian(std::string_view(head).substr(8, 8));
      header = 16;
    }
    const std::int64_t end = size == 0 ? file_bytes : at + static_cast<std::int64_t>(size);
    if (size != 0 && (size < static_cast<std::uint64_t>(header) || size > static_cast<std::uint64_t>(file_bytes - at))) {
      return std::nullopt;
    }
    if (head.substr(4, 4) == "mdat") data.emplace_back(at + header, end);
    at = end;
  }
  if (data.empty() || at != file_bytes) return std::nullopt;
  return data;
}

// The first sample of a stream whose bytes lie outside all of `data` (an MP4
// or MOV file's mdat contents, an AVI file's bytes) in a file whose own
// structure is whole: a damaged index (a chunk offset or a sample size written
// wrong), not a file cut short. `index` says which index and why the file is
// whole, for the sentence.
std::optional<CutShortInput> damaged_sample_index(AVFormatContext* input, std::int64_t file_bytes,
                                                  const std::vector<std::pair<std::int64_t, std::int64_t>>& data,
                                                  std::string index) {
  const auto inside = [&data](std::int64_t pos, std::int64_t size) {
    return std::any_of(data.begin(), data.end(),
                       [&](const auto& span) { return pos >= span.first && size <= span.second - pos; });
  };
  for (unsigned s = 0; s < input->nb_streams; ++s) {
    AVStream* stream = input->streams[s];
    const int count = avformat_index_get_entries_count(stream);
    for (int i = 0; i < count; ++i) {
      const AVIndexEntry* entry = avformat_index_get_entry(stream, i);
      if (entry == nullptr || entry->pos < 0 || entry->size <= 0 || inside(entry->pos, entry->size)) continue;
      const StreamWords words = words_of(stream->codecpar->codec_type);
      CutShortInput damaged;
      damaged.listed = std::move(index);
      damaged.data_end = std::string(words.one) + " " + std::to_string(i + 1) + " of stream " + std::to_string(s) +
                         " (" + std::to_string(entry->size) + " bytes at byte " + std::to_string(entry->pos) + ")";
      damaged.file_bytes = file_bytes;
      damaged.needed_bytes = entry->pos + entry->size;
      damaged.told = CutShortInput::Told::damaged_index;
      return damaged;
    }
  }
  return std::nullopt;
}

// An index that places samples past the end of a file whose own structure
// is whole: an MP4 or MOV file's top-level boxes, an AVI file's RIFF size.
std::optional<CutShortInput> damaged_index_of_whole_file(AVFormatContext* input, std::int64_t file_bytes) {
  const std::string size = std::to_string(file_bytes);
  if (demuxer_is(input, "mov")) {
    const auto data = whole_file_media_data(input->pb, file_bytes);
    if (!data) return std::nullopt;
    return damaged_sample_index(input, file_bytes, *data,
                                "boxes all lie whole in its " + size +
                                    " bytes, yet its index (stco/co64 chunk offsets, stsz sizes)");
  }
  if (demuxer_is(input, "avi")) {
    const PositionKept kept(input->pb);
    const auto end = riff_end(read_head(input->pb, 12));
    // One RIFF chunk that ends with the file: an OpenDML file's further
    // chunks (AVIX) may be what is missing.
    if (!end || *end != file_bytes) return std::nullopt;
    return damaged_sample_index(input, file_bytes, {{0, *end}},
                                "RIFF header names its " + size + " bytes, yet its idx1 index");
  }
  return std::nullopt;
}

std::optional<CutShortInput> cut_by_header(std::int64_t needed, std::int64_t file_bytes, std::int64_t duration) {
  if (needed <= file_bytes) return std::nullopt;
  CutShortInput cut;
  cut.listed = std::to_string(needed) + " bytes";
  if (const std::string seconds = seconds_text(duration); !seconds.empty()) cut.listed += " (" + seconds + ")";
  cut.file_bytes = file_bytes;
  cut.needed_bytes = needed;
  cut.told = CutShortInput::Told::header;
  return cut;
}

std::optional<CutShortInput> cut_by_boxes(AVIOContext* io, std::int64_t file_bytes, std::int64_t duration) {
  const PositionKept kept(io);
  const auto box = box_past_end(io, 0, file_bytes, file_bytes);
  if (!box) return std::nullopt;
  auto cut = cut_by_header(box->end, file_bytes, duration);
  cut->listed += " up to the end of its " + box->type + " box";
  return cut;
}

const AVStream* stream_with_id(const AVFormatContext* input, int id) {
  for (unsigned s = 0; s < input->nb_streams; ++s) {
    if (input->streams[s]->id == id) return input->streams[s];
  }
  return nullptr;
}

// How the bytes name a broken-off packet's stream: "PID 256", "stream id 0xE0".
std::string stream_id_text(const BrokenOffPacket& packet, bool transport) {
  if (packet.stream_id < 0) return "a stream";
  if (transport) return "PID " + std::to_string(packet.stream_id);
  if (packet.stream_id < 0x100) return "substream " + std::to_string(packet.stream_id);
  std::array<char, 24> text{};
  std::snprintf(text.data(), text.size(), "stream id 0x%X", static_cast<unsigned>(packet.stream_id & 0xFF));
  return text.data();
}

// Where a broken-off packet lies, in words: "inside transport packet 511 (60
// of its 188 bytes, PID 256)", "inside the packet of stream 0 (video, PID
// 256) that begins at byte 94000 and declares 2937 bytes, of which 1200 are
// there".
std::string broken_packet_place(const AVFormatContext* input, const BrokenOffPacket& packet, bool transport) {
  const std::string id_text = stream_id_text(packet, transport);
  if (packet.transport_packet >= 0) {
    return "inside transport packet " + std::to_string(packet.transport_packet + 1) + " (" +
           std::to_string(packet.held) + " of its " + std::to_string(packet.transport_packet_size) + " bytes" +
           (packet.stream_id < 0 ? std::string() : ", " + id_text) + ")";
  }
  // The demuxer of a program stream finds its streams only as it reads them.
  std::string stream = id_text;
  if (const AVStream* named = stream_with_id(input, packet.stream_id)) {
    const char* type = av_get_media_type_string(named->codecpar->codec_type);
    stream = "stream " + std::to_string(named->index) + " (" + (type != nullptr ? type : "data") + ", " + id_text +
             ")";
  }
  std::string place = "inside the packet of " + stream + " that begins at byte " + std::to_string(packet.packet_start);
  if (packet.declared > 0 && packet.held >= packet.declared) {
    place += ", whole itself, whose picture or frame goes on in a pack the file lacks (it does not decode whole)";
  } else if (packet.declared > 0) {
    place += " and declares " + std::to_string(packet.declared) + " bytes, of which " +
             std::to_string(packet.held) + " are there";
  } else {
    place += " and runs on to the end with nothing marking its end, its last picture or frame not decoding";
  }
  return place;
}

// A transport or program stream that ends inside a packet of one of the
// streams its demuxer found (any stream where it found none yet).
std::optional<CutShortInput> cut_inside_packet(AVFormatContext* input, std::int64_t file_bytes) {
  const bool transport = demuxer_is(input, "mpegts");
  if (!transport && !demuxer_is(input, "mpeg")) return std::nullopt;
  const PositionKept kept(input->pb);
  const std::int64_t tail_offset = std::max<std::int64_t>(0, file_bytes - kStreamTailBytes);
  const std::string tail = read_at(input->pb, tail_offset, static_cast<std::size_t>(file_bytes - tail_offset));
  const StreamBytes bytes{tail, tail_offset, tail_offset + static_cast<std::int64_t>(tail.size())};
  const auto packets =
      transport ? find_broken_off_transport_packets(bytes) : find_broken_off_program_packets(bytes);
  for (const BrokenOffPacket& packet : packets) {
    const bool counted = packet.transport_packet >= 0 || input->nb_streams == 0 ||
                         stream_with_id(input, packet.stream_id) != nullptr;
    if (!counted) continue;
    // An end its bytes leave unmarked is broken off only where decoding says so.
    if (packet.unmarked && !last_access_unit_breaks_off(tail, input->iformat, packet.stream_id)) continue;
    CutShortInput cut;
    cut.told = CutShortInput::Told::inside_packet;
    cut.data_end = broken_packet_place(input, packet, transport);
    cut.file_bytes = file_bytes;
    cut.needed_bytes = file_bytes;
    return cut;
  }
  return std::nullopt;
}

}  // namespace

std::optional<CutShortInput> find_cut_short_boxes(AVIOContext* io) {
  if (io == nullptr) return std::nullopt;
  const std::int64_t file_bytes = avio_size(io);
  if (file_bytes <= 0) return std::nullopt;
  const std::string head = read_head(io, 8);
  if (head.size() < 8 || head.compare(4, 4, "ftyp") != 0) return std::nullopt;
  if (auto cut = cut_by_boxes(io, file_bytes, AV_NOPTS_VALUE)) return cut;
  const PositionKept kept(io);
  if (!moov_missing(io, file_bytes)) return std::nullopt;
  CutShortInput cut;
  cut.listed = "a moov box";
  cut.file_bytes = file_bytes;
  cut.needed_bytes = file_bytes;
  cut.told = CutShortInput::Told::moov_missing;
  return cut;
}

std::optional<CutShortInput> find_cut_short_segment(AVIOContext* io) {
  if (io == nullptr) return std::nullopt;
  const std::int64_t file_bytes = avio_size(io);
  if (file_bytes <= 0) return std::nullopt;
  const auto segment = matroska_segment(read_head(io, 4096));
  if (!segment) return std::nullopt;
  if (segment->end >= file_bytes) return cut_by_header(segment->end, file_bytes, AV_NOPTS_VALUE);
  // A declared end inside the header's elements (its Tracks, its Tags):
  // the demuxer fails to read them.
  if (auto cut = cut_inside_element(io, *segment)) return cut;
  // A declared end ahead of every Cluster: the demuxer finds no media in it.
  const PositionKept kept(io);
  const auto clusters = last_clusters(io, segment->data, *segment);
  if (!clusters || !clusters->empty()) return std::nullopt;
  CutShortInput cut;
  cut.told = CutShortInput::Told::inside_element;
  cut.data_end = "before its first Cluster";
  cut.file_bytes = segment->end;
  cut.needed_bytes = file_bytes;
  return cut;
}

std::optional<CutShortInput> find_cut_short_input(AVFormatContext* input) {
  if (input == nullptr || input->pb == nullptr) return std::nullopt;
  const std::int64_t file_bytes = avio_size(input->pb);
  if (file_bytes <= 0) return std::nullopt;
  if (auto cut = cut_by_index(input, file_bytes)) {
    // Samples placed past the end of a file whose own structure is whole:
    // its index is wrong, not its bytes short.
    if (auto damaged = damaged_index_of_whole_file(input, file_bytes)) return damaged;
    return cut;
  }
  if (demuxer_is(input, "mov")) {
    if (auto cut = cut_by_boxes(input->pb, file_bytes, input->duration)) return cut;
  }
  if (demuxer_is(input, "avi")) {
    if (const auto end = riff_end(read_head(input->pb, 12))) return cut_by_header(*end, file_bytes, input->duration);
  }
  if (demuxer_is(input, "matroska")) {
    const auto segment = matroska_segment(read_head(input->pb, 4096));
    if (segment) {
      if (auto cut = cut_by_header(segment->end, file_bytes, input->duration)) return cut;
    }
    if (auto cut = segment_cut_inside_element(input, file_bytes)) return cut;
    // Only a segment with bytes after its declared end may have had its size
    // written short; one that ends with its file was closed by its writer,
    // whose Info may give its last picture a longer span than its blocks say.
    if (segment && read_to_segment_end(input)) {
      if (auto cut = segment_short_of_info(input, *segment)) return cut;
    }
    // Its Cues tell a cut between Clusters where it names no duration, or
    // where the file ends with it.
    return cut_by_cues(input);
  }
  return cut_inside_packet(input, file_bytes);
}

std::optional<std::int64_t> find_matroska_segment_end(AVFormatContext* input) {
  if (input == nullptr || input->pb == nullptr || !demuxer_is(input, "matroska")) return std::nullopt;
  return matroska_segment_end(read_head(input->pb, 4096));
}

std::optional<std::int64_t> find_misplaced_cue(AVFormatContext* input) {
  if (input == nullptr || input->pb == nullptr || !demuxer_is(input, "matroska")) return std::nullopt;
  const auto segment = any_segment(input);
  if (!segment) return std::nullopt;
  const auto checked = check_cues(input->pb, *segment);
  if (!checked || !checked->off_cluster) return std::nullopt;
  return checked->off_cluster->cluster;
}

std::optional<std::int64_t> find_chained_segment_after_unknown_size(AVFormatContext* input) {
  if (input == nullptr || input->pb == nullptr || !demuxer_is(input, "matroska")) return std::nullopt;
  const auto segment = any_segment(input);
  if (!segment || !segment->unknown_size) return std::nullopt;
  const PositionKept kept(input->pb);
  for (std::int64_t at = segment->data; at < segment->end;) {
    const std::string head = read_at(input->pb, at, 12);
    const auto id = read_vint(head, 0, true);
    if (!id) return std::nullopt;
    if (id->value == kEbmlHeader) return at;
    const auto size = read_vint(head, id->length, false);
    if (!size) return std::nullopt;
    const std::int64_t data = at + static_cast<std::int64_t>(id->length + size->length);
    // An element of unknown size (a Cluster as a live writer leaves it) is
    // walked through: its children, then whatever follows it.
    if (size->unknown) {
      at = data;
      continue;
    }
    if (data > segment->end || size->value > static_cast<std::uint64_t>(segment->end - data)) return std::nullopt;
    at = data + static_cast<std::int64_t>(size->value);
  }
  return std::nullopt;
}

std::optional<std::int64_t> find_chained_segment(AVFormatContext* input, std::int64_t segment_end) {
  if (input == nullptr || input->pb == nullptr || segment_end <= 0) return std::nullopt;
  const PositionKept kept(input->pb);
  const auto id = read_vint(read_at(input->pb, segment_end, 4), 0, true);
  if (!id || id->value != kEbmlHeader) return std::nullopt;
  return segment_end;
}

std::string cut_short_fault(const CutShortInput& cut) {
  if (cut.told == CutShortInput::Told::inside_packet) {
    return "breaks off inside a packet: its data ends after byte " + std::to_string(cut.file_bytes) + ", " +
           cut.data_end + ", which no copy delivers whole; copy the whole file again, or repair the recording "
           "(--raz-recover)";
  }
  if (cut.told == CutShortInput::Told::damaged_index) {
    return "has a damaged sample table, not a file cut short: its " + cut.listed + " places " + cut.data_end +
           " outside its media data, where no copy can read it; take the file again from where it came from";
  }
  std::string text = "is cut short: ";
  if (cut.told == CutShortInput::Told::blocks_end) {
    return "is cut short: its Info names " + cut.listed + ", its blocks end at " + cut.data_end + ", at byte " +
           std::to_string(cut.file_bytes) + " where its segment's declared size ends; copy the whole file again";
  }
  if (cut.told == CutShortInput::Told::cues_past_end) {
    return "is cut short: its Cues list " + cut.listed + ", its data ends after " + std::to_string(cut.file_bytes) +
           " bytes, so the pictures indexed from there on are not in it; copy the whole file again";
  }
  if (cut.told == CutShortInput::Told::inside_element) {
    return "is cut short: its segment's declared size ends at byte " + std::to_string(cut.file_bytes) + ", " +
           cut.data_end + ", so that what follows it would be left out; copy the whole file again";
  }
  if (cut.told == CutShortInput::Told::moov_missing) {
    text += "its data ends after " + std::to_string(cut.file_bytes) +
            " bytes, where its moov box (the index of its samples, written last) should begin, so nothing in it "
            "can be read as media";
  } else if (cut.told == CutShortInput::Told::index) {
    text += "its index lists " + cut.listed + ", its data ends " + cut.data_end + " (" +
            std::to_string(cut.file_bytes) + " of the " + std::to_string(cut.needed_bytes) + " bytes it needs)";
  } else {
    text += "its header names " + cut.listed + ", its data ends after " + std::to_string(cut.file_bytes) +
            " of them";
  }
  return text + "; copy the whole file again";
}

}  // namespace veltrane::media::ffmpeg
