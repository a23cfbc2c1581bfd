#include "media/foundation/ffmpeg/cut_short_input.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <string_view>

extern "C" {
#include <libavformat/avformat.h>
}

namespace veltrane::media::ffmpeg {
namespace {

// The first bytes of the file, read through the input's own byte stream (no
// second open of the name, which could name another file by now), which is
// then put back where the demuxer left it.
std::string read_head(AVIOContext* io, std::size_t count) {
  const std::int64_t at = avio_tell(io);
  if (at < 0 || avio_seek(io, 0, SEEK_SET) < 0) return {};
  std::string bytes(count, '\0');
  const int read = avio_read(io, reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count));
  avio_seek(io, at, SEEK_SET);
  bytes.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
  return bytes;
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

// The byte just past a Matroska file's first segment, as its header gives
// it; none when its size is unknown or the header does not tell.
std::optional<std::int64_t> matroska_segment_end(std::string_view head) {
  std::size_t at = 0;
  while (at < head.size()) {
    const auto id = read_vint(head, at, true);
    if (!id) return std::nullopt;
    const auto size = read_vint(head, at + id->length, false);
    if (!size) return std::nullopt;
    const std::size_t data = at + id->length + size->length;
    if (id->value == kSegment) {
      if (size->unknown) return std::nullopt;
      return static_cast<std::int64_t>(data + size->value);
    }
    if (size->unknown || (at == 0 && id->value != kEbmlHeader)) return std::nullopt;
    at = data + size->value;
  }
  return std::nullopt;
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

std::optional<CutShortInput> cut_by_header(std::int64_t needed, std::int64_t file_bytes, std::int64_t duration) {
  if (needed <= file_bytes) return std::nullopt;
  CutShortInput cut;
  cut.listed = std::to_string(needed) + " bytes";
  if (const std::string seconds = seconds_text(duration); !seconds.empty()) cut.listed += " (" + seconds + ")";
  cut.file_bytes = file_bytes;
  cut.needed_bytes = needed;
  cut.from_index = false;
  return cut;
}

}  // namespace

std::optional<CutShortInput> find_cut_short_input(AVFormatContext* input) {
  if (input == nullptr || input->pb == nullptr) return std::nullopt;
  const std::int64_t file_bytes = avio_size(input->pb);
  if (file_bytes <= 0) return std::nullopt;
  if (auto cut = cut_by_index(input, file_bytes)) return cut;
  if (demuxer_is(input, "avi")) {
    if (const auto end = riff_end(read_head(input->pb, 12))) return cut_by_header(*end, file_bytes, input->duration);
  }
  if (demuxer_is(input, "matroska")) {
    if (const auto end = matroska_segment_end(read_head(input->pb, 4096))) {
      return cut_by_header(*end, file_bytes, input->duration);
    }
  }
  return std::nullopt;
}

std::string cut_short_fault(const CutShortInput& cut) {
  std::string text = "is cut short: ";
  if (cut.from_index) {
    text += "its index lists " + cut.listed + ", its data ends " + cut.data_end + " (" +
            std::to_string(cut.file_bytes) + " of the " + std::to_string(cut.needed_bytes) + " bytes it needs)";
  } else {
    text += "its header names " + cut.listed + ", its data ends after " + std::to_string(cut.file_bytes) +
            " of them";
  }
  return text + "; copy the whole file again";
}

}  // namespace veltrane::media::ffmpeg
