// The compact record list of the decoded index: every record reads back as it
// was stored, whether it shares its members with others, carries texts of its
// own or holds numbers too wide for a compact row.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "media/index/decoded_frame_index.h"

namespace veltrane::media {
namespace {

index::DecodedFrameRecord plain_record(std::uint64_t frame) {
  index::DecodedFrameRecord record;
  record.stream_index = 0;
  record.packet_number = frame;
  record.file_position = static_cast<std::int64_t>(frame) * 188;
  record.packet_size = 120;
  record.pts = static_cast<std::int64_t>(frame) * 1500;
  record.dts = record.pts - 1500;
  record.duration = 1500;
  record.time_base_num = 1;
  record.time_base_den = 90000;
  record.display_frame = frame;
  record.frame_type = frame % 4 == 0 ? "I" : "P";
  record.vcl_type = frame % 4 == 0 ? "H264_IDR" : "H264_NON_IDR";
  record.random_access_type = frame % 4 == 0 ? "H264_IDR" : "NONE";
  record.parameter_set_hash = "0123456789abcdef";
  record.width = 32;
  record.height = 32;
  record.decode_corrupt = frame == 5;
  return record;
}

// Records whose numbers go past what a compact row holds, and records with
// texts of their own, between plain ones.
std::vector<index::DecodedFrameRecord> mixed_records() {
  std::vector<index::DecodedFrameRecord> records;
  for (std::uint64_t frame = 0; frame < 12; ++frame) records.push_back(plain_record(frame));
  records[2].packet_number = std::uint64_t{1} << 40;
  records[3].packet_size = std::numeric_limits<std::int64_t>::max();
  records[4].duration = std::numeric_limits<std::int64_t>::min();
  records[6].display_frame = std::numeric_limits<std::uint64_t>::max();
  records[7].dts = std::numeric_limits<std::int64_t>::min();  // an unmatched picture's unset dts
  records[8].a53_caption_data = "fc9420fc";
  records[8].a53_caption_bytes = 4;
  records[9].hdr10_plus_hash = "fedcba9876543210";
  records[10].has_frame_type = false;
  records[10].frame_type.clear();
  records[11].has_decode_corrupt = false;
  return records;
}

TEST(DecodedFrameList, EveryRecordReadsBackAsStored) {
  const std::vector<index::DecodedFrameRecord> records = mixed_records();
  index::DecodedFrameList list;
  for (const index::DecodedFrameRecord& record : records) list.push_back(record);
  ASSERT_EQ(list.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(list[i], records[i]) << "record " << i;

  std::size_t walked = 0;
  for (const index::DecodedFrameRecord& record : list) EXPECT_EQ(record, records[walked++]);
  EXPECT_EQ(walked, records.size());

  // The text form keeps every value, the wide ones included (it always writes
  // "frame_type" and "decode_corrupt", so the last two records read them back).
  index::DecodedFrameIndex index;
  index.header.source_uuid = "source-1";
  index.header.frame_count = records.size();
  index.frames = list;
  const auto read = index::read_decoded_frame_index(to_json(index));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->frames.size(), records.size());
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(read->frames[i], records[i]) << "record " << i;
  EXPECT_EQ(to_json(*read), to_json(index));
}

// A stored change is kept, also when it makes a record too wide for a row or
// narrow again.
TEST(DecodedFrameList, ChangedRecordsAreKept) {
  index::DecodedFrameList list;
  for (std::uint64_t frame = 0; frame < 4; ++frame) list.push_back(plain_record(frame));
  const auto change = [&list](std::size_t at, const auto& edit) {
    index::DecodedFrameRecord record = list[at];
    edit(record);
    list.set(at, record);
  };
  change(1, [](index::DecodedFrameRecord& r) { r.mastering_hash = "}{\"["; });
  change(2, [](index::DecodedFrameRecord& r) { r.packet_number = std::uint64_t{1} << 33; });  // stored whole
  change(2, [](index::DecodedFrameRecord& r) { r.packet_number = 2; });                       // narrow again
  change(3, [](index::DecodedFrameRecord& r) { r.gop_number = std::uint64_t{1} << 35; });
  change(3, [](index::DecodedFrameRecord& r) { r.gop_number = 7; });
  index::DecodedFrameRecord added;
  added.pts = 99;
  list.push_back(added);

  std::vector<index::DecodedFrameRecord> expected;
  for (std::uint64_t frame = 0; frame < 4; ++frame) expected.push_back(plain_record(frame));
  expected[1].mastering_hash = "}{\"[";
  expected[3].gop_number = 7;
  expected.push_back(added);
  ASSERT_EQ(list.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(list[i], expected[i]) << "record " << i;

  index::DecodedFrameList other;
  for (const index::DecodedFrameRecord& record : expected) other.push_back(record);
  EXPECT_EQ(list, other);
  index::DecodedFrameRecord first = other[0];
  first.pts = 1;
  other.set(0, first);
  EXPECT_NE(list, other);
}

}  // namespace
}  // namespace veltrane::media
