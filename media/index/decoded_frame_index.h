#pragma once
// The decoded frame index ("video-frame-index-v2", or the timed sample form
// "video-frame-index-sample-v1"; "indexer_revision" 5) as a value: its one
// writer and its one reader.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "media/index/index_text.h"

namespace veltrane::media::index {

// One decoded picture joined with the packet that carried it, members in the
// order they are written.
struct DecodedFrameRecord {
  std::int64_t stream_index = 0;
  std::uint64_t packet_number = 0;
  std::int64_t file_position = -1;
  std::int64_t packet_size = 0;
  std::int64_t pts = 0;
  std::int64_t dts = 0;
  std::int64_t duration = 0;
  std::int64_t time_base_num = 0;
  std::int64_t time_base_den = 0;
  std::uint64_t display_frame = 0;
  std::string frame_type;  // the decoder's picture letter
  bool container_key = false;
  std::uint64_t vcl_nal_type = 0;
  std::string vcl_type;
  std::string random_access_type;
  bool parameter_sets_in_band = false;
  std::string parameter_set_hash;
  std::uint64_t rpu_count = 0;
  std::uint64_t gop_number = 0;
  bool closed_gop = false;
  bool dependency_safe = false;
  bool requires_leading_frames = false;
  bool discardable_leading = false;
  std::uint64_t decode_start_packet = 0;
  std::int64_t pixel_format = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t color_range = 0;
  std::int64_t color_primaries = 0;
  std::int64_t color_transfer = 0;
  std::int64_t color_matrix = 0;
  std::int64_t sar_num = 0;
  std::int64_t sar_den = 0;
  bool interlaced = false;
  std::string mastering_hash;
  std::string cll_hash;
  std::string hdr10_plus_hash;
  std::string dovi_rpu_hash;
  std::string a53_caption_hash;
  std::uint64_t a53_caption_bytes = 0;
  std::string a53_caption_data;
  bool decode_corrupt = false;

  // Members a read text did not hold keep their defaults; these two tell.
  bool has_frame_type = true;
  bool has_decode_corrupt = true;

  bool operator==(const DecodedFrameRecord&) const = default;
};

// The records of an index, kept compact: a long source has a million of them.
// The numbers that change from picture to picture sit in one narrow row per
// record; the rest (time base, geometry, colour, picture words, hashes,
// captions) is kept once per distinct combination, which the rows share, so
// texts cost memory only where pictures differ. A record whose numbers do not
// fit a row is kept whole. Records are handed out as values.
class DecodedFrameList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = DecodedFrameRecord;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = DecodedFrameRecord;

    const_iterator() = default;
    const_iterator(const DecodedFrameList* list, std::size_t at) : list_(list), at_(at) {}
    DecodedFrameRecord operator*() const { return (*list_)[at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    const DecodedFrameList* list_ = nullptr;
    std::size_t at_ = 0;
  };
  using value_type = DecodedFrameRecord;
  using iterator = const_iterator;

  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  void push_back(const DecodedFrameRecord& record);
  DecodedFrameRecord operator[](std::size_t at) const;
  // The record at `at` into `record`: a loop over many records that reads
  // into one record reuses its texts' storage instead of allocating anew.
  void read(std::size_t at, DecodedFrameRecord& record) const;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  bool operator==(const DecodedFrameList& other) const;

  // Replaces the record at `at`: records are values here, so a change is a
  // read, an edit of the copy and a store.
  void set(std::size_t at, const DecodedFrameRecord& record);

 private:
  struct Row {
    std::int64_t pts = 0;
    std::int64_t dts = 0;
    std::int64_t file_position = 0;
    std::uint32_t packet_number = 0;
    std::uint32_t display_frame = 0;
    std::uint32_t gop_number = 0;
    std::uint32_t decode_start_packet = 0;
    std::int32_t packet_size = 0;
    std::int32_t duration = 0;
    std::uint32_t link = 0;  // the shared members, or the whole record when `whole_record` is set
    std::uint16_t flags = 0;
  };

  // Stores `record` at `row`, a row already in the list or a new one.
  void store(const DecodedFrameRecord& record, Row& row);
  std::uint32_t intern(DecodedFrameRecord shared);

  std::deque<Row> rows_;  // grows by blocks: no copy of the whole list as it grows
  std::vector<DecodedFrameRecord> shared_;  // records with the members rows hold cleared
  std::unordered_multimap<std::size_t, std::uint32_t> shared_by_hash_;
  std::vector<DecodedFrameRecord> whole_;
};

struct DecodedSampleTiming {
  std::uint64_t warmup_frames = 0;
  std::uint64_t frames = 0;
  std::int64_t nanoseconds = 0;
};

// The members before the lists. Every one is optional in a read text.
struct DecodedIndexHeader {
  bool sample = false;  // "video-frame-index-sample-v1"
  std::optional<std::string> source_uuid;
  std::optional<std::int64_t> video_stream;
  std::optional<std::string> codec;
  std::optional<std::int64_t> time_base_num;
  std::optional<std::int64_t> time_base_den;
  std::optional<std::string> index_decoder;
  std::optional<std::string> index_backend;
  std::optional<bool> hardware_active;
  std::optional<std::uint64_t> packet_count;
  std::optional<std::uint64_t> frame_count;
  std::optional<DecodedSampleTiming> timing;  // the sample form
};

struct DecodedFrameIndex {
  DecodedIndexHeader header;  // its frame_count is the length of `frames`
  std::vector<std::uint64_t> keyframes;
  DecodedFrameList frames;
};

std::string to_json(const DecodedFrameIndex& index);
// The same text handed to `sink` in pieces as it is made; false when the sink refused one.
bool write_json(const DecodedFrameIndex& index, const TextSink& sink);

// The header of an index text, read member by member up to its first list;
// empty for another schema or revision, a repeated or unknown member, or an
// error object.
std::optional<DecodedIndexHeader> read_decoded_index_header(std::string_view text);

// The whole index, read once; also empty when "frame_count" differs from the
// number of records or a record is malformed.
std::optional<DecodedFrameIndex> read_decoded_frame_index(std::string_view text);

// The same reading of a text handed over in pieces, holding no more of it than
// a piece and one record: a long source's cache is never held as one text.
class DecodedIndexReader {
 public:
  // `text_size` is the whole text's length. Records are stored as they are
  // read, in blocks: nothing is reserved for a count the text claims.
  explicit DecodedIndexReader(std::uint64_t /*text_size*/) {}
  // False once the text is known not to read as an index.
  bool feed(std::string_view piece);
  // The index when all pieces together read as one.
  std::optional<DecodedFrameIndex> finish();

 private:
  enum class Stage { header, first_record, next_record, list_end, done, failed };
  // Reads what `data` holds in full from `used` on; the rest waits for the next piece.
  void read_available(std::string_view data, std::size_t& used);

  Stage stage_ = Stage::header;
  std::string pending_;
  DecodedFrameIndex index_;
};

}  // namespace veltrane::media::index
