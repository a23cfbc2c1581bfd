/*
 * Tests the parts of media recovery: the teletext payload check, cancellation, random-access
 * classification, the file-backed packet store and the plan built from it. The plan tests describe
 * a recording as video sections and packet records, append the records to a store and let
 * plan_recovery mark sections and rewrite times in place. They then compare the marks, the removed
 * intervals and the counts with figures worked out by hand. The last test carries a plan on to
 * output_time_us and delivered, which settle when and whether a packet is written.
 */
#include "media/staging/recovery_plan.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <stdexcept>

#include "media/staging/recovery_decoders.h"
#include "media/staging/recovery_records.h"
#include "platform/files.h"
#include "tests/core/forked_child.h"
#include "tests/support/test_files.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace veltrane::media::recovery {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- DVB teletext structure ----

Bytes teletext_unit(std::uint8_t id, std::uint8_t length, std::uint8_t line, std::uint8_t framing) {
  // The line byte has its top three bits set and the line offset in the low five, so offset 7
  // gives 0xE7.
  Bytes unit{id, length, static_cast<std::uint8_t>(0xE0 | line), framing};
  // The length counts the bytes after the id and length bytes: 0x2C gives a 46-byte unit. With
  // length 0 the resize cuts off the line and framing bytes again, leaving a bare two-byte unit.
  unit.resize(2 + static_cast<std::size_t>(length), 0x55);
  return unit;
}

// Puts one identifier byte in front of the concatenated units, so a payload with a single full
// unit has 47 bytes.
Bytes teletext(std::uint8_t identifier, const std::vector<Bytes>& units) {
  Bytes bytes{identifier};
  for (const Bytes& unit : units) bytes.insert(bytes.end(), unit.begin(), unit.end());
  return bytes;
}

bool check_teletext(const Bytes& bytes, int& identifier) {
  ffmpeg::PacketHandle packet(av_packet_alloc());
  // An empty payload leaves the packet as allocated, with null data and size 0, so the validator
  // is also run on a packet without a buffer.
  if (!bytes.empty()) {
    av_new_packet(packet.get(), static_cast<int>(bytes.size()));
    std::memcpy(packet->data, bytes.data(), bytes.size());
  }
  return staging::recovery::valid_teletext(packet.get(), identifier);
}

TEST(RecoveryTeletext, AcceptsOnlyWholeEbuDataUnits) {
  const Bytes good = teletext_unit(0x02, 0x2C, 7, 0xE4);
  Bytes stray = teletext(0x10, {good});
  // A unit id with no length byte after it, which makes the payload 48 bytes instead of 47.
  stray.push_back(0x02);
  const struct {
    const char* name;
    Bytes payload;
    // The identifier seen in earlier packets of the stream, with -1 for none yet. Once it is 0x10,
    // a payload starting with 0x11 is refused even though its units are valid.
    int identifier_before;
    bool accepted;
  } cases[] = {
      {"three units", teletext(0x10, {good, teletext_unit(0x03, 0x2C, 22, 0xE4), good}), -1, true},
      {"only stuffing", teletext(0x1F, {teletext_unit(0xFF, 3, 0, 0), teletext_unit(0xFF, 0, 0, 0)}), -1, true},
      {"line offset 0", teletext(0x10, {teletext_unit(0x02, 0x2C, 0, 0xE4)}), -1, true},
      {"same identifier as before", teletext(0x10, {good}), 0x10, true},
      {"two bytes", Bytes{0x10, 0xFF}, -1, false},
      {"empty", Bytes{}, -1, false},
      {"identifier 0x20", teletext(0x20, {good}), -1, false},
      {"identifier 0x0F", teletext(0x0F, {good}), -1, false},
      {"identifier changed", teletext(0x11, {good}), 0x10, false},
      {"length 43", teletext(0x10, {teletext_unit(0x02, 0x2B, 7, 0xE4)}), -1, false},
      {"framing code", teletext(0x10, {teletext_unit(0x02, 0x2C, 7, 0x27)}), -1, false},
      {"line offset 5", teletext(0x10, {teletext_unit(0x03, 0x2C, 5, 0xE4)}), -1, false},
      {"line offset 23", teletext(0x10, {teletext_unit(0x03, 0x2C, 23, 0xE4)}), -1, false},
      {"stray byte after the last unit", stray, -1, false},
      {"unit longer than the payload", teletext(0x10, {Bytes{0xFF, 9, 0, 0}}), -1, false},
      {"unknown unit id", teletext(0x10, {teletext_unit(0x04, 0x2C, 7, 0xE4)}), -1, false},
      {"short teletext unit at the end", teletext(0x10, {Bytes{0x02, 0x00}}), -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int identifier = c.identifier_before;
    EXPECT_EQ(check_teletext(c.payload, identifier), c.accepted);
    // An accepted payload stores its first byte as the identifier; a refused one must leave the
    // old value alone. The payload is indexed only in accepted cases, so the empty one is never
    // read.
    EXPECT_EQ(identifier, c.accepted ? c.payload[0] : c.identifier_before);
  }
}

TEST(RecoveryCancel, AnyDirectoryEntryCancels) {
  test::ScratchFolder folder;
  // Both an empty path and a path where nothing exists mean that no cancellation was asked for.
  EXPECT_NO_THROW(staging::recovery::check_cancel({}));
  EXPECT_NO_THROW(staging::recovery::check_cancel(folder / "cancel"));
  std::filesystem::create_directory(folder / "folder");
  // The link's target does not exist, so a check that follows links would report nothing there.
  // The entry itself has to count.
  std::filesystem::create_symlink(folder / "nowhere", folder / "dangling");
  for (const char* name : {"folder", "dangling"}) {
    SCOPED_TRACE(name);
    try {
      staging::recovery::check_cancel(folder / name);
      ADD_FAILURE() << "not cancelled";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Recovery cancelled");
    }
  }
}

TEST(RecoveryRandomAccess, OnlyPicturesThatStartDecodingOpenSections) {
  const struct {
    const char* name;
    index::Codec codec;
    // The NAL unit types of one access unit. They are the only thing filled in besides the codec,
    // so the classification has to come from them.
    std::vector<std::uint32_t> types;
    // The second flag is narrower than the first: IDR pictures set both, while CRA, BLA and
    // recovery-point pictures allow decoding to start but leave the section open. Parameter sets
    // without a picture set neither.
    bool random_access, closed;
  } cases[] = {
      {"H.264 parameter sets and SEI only", index::Codec::h264, {7, 8, 6}, false, false},
      {"H.264 IDR", index::Codec::h264, {9, 7, 8, 5}, true, true},
      {"H.264 recovery-point picture", index::Codec::h264, {9, 6, 1}, true, false},
      {"HEVC CRA", index::Codec::hevc, {35, 32, 33, 34, 21}, true, false},
      {"HEVC IDR with leading pictures", index::Codec::hevc, {19}, true, true},
      {"HEVC IDR without leading pictures", index::Codec::hevc, {20}, true, true},
      {"HEVC BLA", index::Codec::hevc, {16}, true, false},
      {"HEVC parameter sets only", index::Codec::hevc, {32, 33, 34, 39}, false, false},
      {"nothing", index::Codec::h264, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    index::NalInventory inventory;
    inventory.codec = c.codec;
    for (std::uint32_t type : c.types) inventory.nal_units.push_back(index::NalUnit{.type = type});
    const staging::recovery::RandomAccess access = staging::recovery::classify_random_access(inventory);
    EXPECT_EQ(access.random_access, c.random_access);
    EXPECT_EQ(access.closed, c.closed);
  }
}

// ---- Record store ----

staging::recovery::PacketInfo numbered(std::uint64_t i) {
  staging::recovery::PacketInfo record;
  record.stream = static_cast<std::uint32_t>(i % 3);
  record.size = static_cast<std::uint32_t>(i * 7);
  record.pts = static_cast<std::int64_t>(i) * 3600;
  record.dts = record.pts - 7200;
  record.pos = static_cast<std::int64_t>(i) * 188;
  record.time_us = static_cast<std::int64_t>(i) * 40000;
  record.group = i / 12;
  record.bad = i % 5 == 0;
  return record;
}

TEST(RecoveryRecords, MillionsOfRecordsLiveInTheFileNotInMemory) {
  test::ScratchFolder folder;
  constexpr std::uint64_t count = 3000000;
  // The second argument bounds the buffer in bytes, not records, as the check on buffer_records
  // below shows.
  staging::recovery::PacketRecords records(folder.path(), 1u << 20);
  for (std::uint64_t i = 0; i < count; ++i) records.append(numbered(i));
  ASSERT_EQ(records.size(), count);
  EXPECT_LE(records.buffer_records() * sizeof(staging::recovery::PacketInfo), 1u << 20);
  // Changes one field only, so the read that follows also shows that a rewrite keeps the other
  // fields and the order.
  records.rewrite(
      [](std::uint64_t i, staging::recovery::PacketInfo& record) { record.time_us = -static_cast<std::int64_t>(i); });
  std::uint64_t seen = 0;
  std::uint64_t mismatches = 0;
  records.read([&](std::uint64_t i, const staging::recovery::PacketInfo& record) {
    staging::recovery::PacketInfo expected = numbered(i);
    expected.time_us = -static_cast<std::int64_t>(i);
    // The index comparison stands first because its increment must run for each record; behind
    // another condition, short-circuiting would skip it after a mismatch. Differences are counted
    // rather than asserted one by one, so a broken store gives one failure and not millions.
    if (i != seen++ || record.stream != expected.stream || record.size != expected.size ||
        record.pts != expected.pts || record.dts != expected.dts || record.pos != expected.pos ||
        record.time_us != expected.time_us || record.group != expected.group || record.bad != expected.bad) {
      ++mismatches;
    }
  });
  EXPECT_EQ(seen, count);
  EXPECT_EQ(mismatches, 0u);
  struct stat status {};
  ASSERT_EQ(::fstat(records.descriptor(), &status), 0);
  // The file holds the bare records and nothing else: no header, no padding between buffers, and
  // no part still waiting in memory after the read.
  EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), count * sizeof(staging::recovery::PacketInfo));
  // Unnamed: nothing of the store is visible in the folder.
  EXPECT_TRUE(folder.entries().empty());
}

TEST(RecoveryRecords, NamedFallbackLeavesNoName) {
  test::ScratchFolder folder;
  // The simulated limit outlives this test unless it is reset, hence the call with empty limits
  // after the block.
  platform::simulate_file_system_limits({.no_unnamed_files = true});
  {
    // The inner block destroys the store before the folder is listed. A thousand records cannot
    // fit in 4096 bytes, so the reader has to refill its buffer from the file.
    staging::recovery::PacketRecords records(folder.path(), 4096);
    for (std::uint64_t i = 0; i < 1000; ++i) records.append(numbered(i));
    staging::recovery::PacketRecords::Reader reader(records);
    std::uint64_t read = 0;
    while (const staging::recovery::PacketInfo* record = reader.next()) EXPECT_EQ(record->pts, numbered(read++).pts);
    EXPECT_EQ(read, 1000u);
  }
  platform::simulate_file_system_limits({});
  EXPECT_TRUE(folder.entries().empty());
}

TEST(RecoveryRecords, FileSizeLimitFailsWithStorageText) {
  test::ScratchFolder folder;
  // Runs in a child because the lowered file size limit applies to the whole process and would hit
  // later tests. The exit codes tell the outcomes apart: 0 the expected text, 1 no exception, 2
  // another text, 3 the limit could not be set.
  test::ForkedChild child([&] {
    // With the signal's default action the kernel would kill the child at the limit; ignored, the
    // write fails with an error that the store can turn into its exception.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1u << 20, 1u << 20};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    try {
      staging::recovery::PacketRecords records(folder.path(), 64u << 10);
      for (std::uint64_t i = 0; i < 100000; ++i) records.append(numbered(i));
      // The exception may come from an append or from this read, so a write error that only shows
      // once buffered records go out is caught as well.
      records.read([](std::uint64_t, const staging::recovery::PacketInfo&) {});
    } catch (const std::runtime_error& error) {
      return std::strcmp(error.what(), "Recovery record storage failed") == 0 ? 0 : 2;
    }
    return 1;
  });
  EXPECT_EQ(child.wait(), 0);
}

// ---- Plan ----

constexpr int video = 0;
// Indexed by input stream, the table below gives the output stream, and -1 leaves the input out.
constexpr int audio = 1;
const std::vector<int> outputs{0, 1, -1};  // stream 2: omitted

// Takes milliseconds, while the group stores microseconds. All packets count as decoded, and
// earliest_us equal to the start means that no picture is shown before it.
staging::recovery::Group section(std::int64_t start_ms, std::int64_t end_ms, std::uint64_t packets,
                                 bool closed = true) {
  staging::recovery::Group group;
  group.start_us = start_ms * 1000;
  group.end_us = end_ms * 1000;
  group.earliest_us = group.start_us;
  group.packets = packets;
  group.decoded_frames = packets;
  group.closed = closed;
  return group;
}

// An open section with `leading` pictures shown 40 ms apart before its start.
staging::recovery::Group open_section(std::int64_t start_ms, std::int64_t end_ms, std::uint64_t packets,
                                      std::uint64_t leading) {
  // The packet count includes the leading pictures: 27 packets with 2 leading leave 25 from the
  // start onwards. For a start at 0, earliest_us becomes -80000.
  staging::recovery::Group group = section(start_ms, end_ms, packets, false);
  group.leading_packets = leading;
  group.leading_decoded_frames = leading;
  group.earliest_us = group.start_us - static_cast<std::int64_t>(leading) * 40000;
  return group;
}

// Works on a copy and returns it, so it can wrap section or open_section directly in a list.
staging::recovery::Group damaged(staging::recovery::Group group) {
  group.damaged = true;
  return group;
}

staging::recovery::PacketInfo other(int stream, std::int64_t time_ms, std::int64_t clock_ms, bool bad = false) {
  staging::recovery::PacketInfo record;
  record.stream = static_cast<std::uint32_t>(stream);
  // The minimum value stands for a packet without time. It must be tested before scaling, because
  // multiplying it by 1000 would overflow.
  record.time_us = time_ms == std::numeric_limits<std::int64_t>::min() ? staging::recovery::unset_time : time_ms * 1000;
  record.dts_us = record.time_us;
  record.duration_us = 21333;
  // Where the video stood when the packet came by. The plan measures the packet's own time against
  // it and falls back on it when that time is unusable.
  record.video_clock_us = clock_ms * 1000;
  record.bad = bad;
  return record;
}

// Writes the chosen flag as one digit per section in order, so a mismatch prints as "0110" against
// "0100" and shows which section is wrong.
std::string flags(const std::vector<staging::recovery::Group>& groups, bool staging::recovery::Group::*flag) {
  std::string text;
  for (const staging::recovery::Group& group : groups) text += group.*flag ? '1' : '0';
  return text;
}

// Holds the plan together with the sections and records as plan_recovery left them, since much of
// its result is written there and not in the plan.
struct Planned {
  staging::recovery::RecoveryPlan plan;
  std::vector<staging::recovery::Group> groups;
  std::vector<staging::recovery::PacketInfo> records;
};

// The default epoch starts at packet 0 with offset 0, so times stay as given unless a test passes
// its own epochs.
Planned plan_of(std::vector<staging::recovery::Group> groups, const std::vector<staging::recovery::PacketInfo>& records,
                const std::vector<staging::recovery::Epoch>& epochs = {{0, 0}}) {
  test::ScratchFolder folder;
  staging::recovery::PacketRecords store(folder.path());
  for (const staging::recovery::PacketInfo& record : records) store.append(record);
  Planned planned;
  planned.plan = staging::recovery::plan_recovery(store, groups, epochs, video, outputs);
  planned.groups = std::move(groups);
  // The records are copied out here because the store and its folder end with this function.
  store.read([&](std::uint64_t, const staging::recovery::PacketInfo& record) { planned.records.push_back(record); });
  return planned;
}

TEST(RecoveryPlan, RetentionIntervalsAndRebuild) {
  const struct {
    const char* name;
    std::vector<staging::recovery::Group> groups;
    std::vector<staging::recovery::PacketInfo> records;
    // One digit per section after planning. It also covers sections that came in undamaged and
    // were removed because of a bad packet, a missing frame or a zero duration.
    const char* damaged;
    // Set for the first section and for each one that follows a removed section, whose pictures
    // the leading ones may need. With "0110" removed this gives "1011": the second section follows
    // a kept one and so stays 0.
    const char* drop_leading;
    // Removed spans in microseconds, with touching ones merged. Leading pictures dropped at the
    // very start form a span of their own before time 0.
    std::vector<staging::recovery::Interval> intervals;
    // Dropped leading pictures count as removed too. In the merging case 25 + 24 packets of
    // removed sections and 2 leading ones make 51, and 25 + 25 stay.
    std::uint64_t retained, removed_decoded, removed_packets;
    // True only when a kept open section loses its leading pictures; a closed section after a gap
    // can be copied as it is.
    bool reencoded;
    // The window runs from the start of the first kept section to the end of the last, in
    // milliseconds. Spans removed inside it do not shorten it.
    std::int64_t window_start_ms, window_end_ms;
  } cases[] = {
      {"clean closed sections",
       {section(0, 1000, 25), section(1000, 2000, 25)},
       {},
       "00",
       "10",
       {},
       50,
       0,
       0,
       false,
       0,
       2000},
      {"open first section is rebuilt without its leading pictures",
       {open_section(0, 1000, 27, 2), section(1000, 2000, 25)},
       {},
       "00",
       "10",
       {{-80000, 0}},
       50,
       2,
       2,
       true,
       0,
       2000},
      {"removed sections merge; a kept open section extends the span back",
       {section(0, 1000, 25), damaged(section(1000, 2000, 25)), damaged(section(2000, 3000, 24)),
        open_section(3000, 4000, 27, 2)},
       {},
       "0110",
       "1011",
       {{1000000, 3000000}},
       50,
       51,
       51,
       true,
       0,
       4000},
      {"a kept closed section after a removed one is copied",
       {damaged(section(0, 1000, 25)), section(1000, 2000, 25)},
       {},
       "10",
       "11",
       {{0, 1000000}},
       25,
       25,
       25,
       false,
       1000,
       2000},
      {"no decoded frame or no duration removes a section",
       {section(0, 1000, 25),
        [] {
          // Has 25 packets but no decoded frame. With the zero-length section next to it, which
          // has one of each, the case removes 26 packets but only 1 decoded frame.
          staging::recovery::Group g = section(1000, 2000, 25);
          g.decoded_frames = 0;
          return g;
        }(),
        section(2000, 2000, 1), section(2000, 3000, 25)},
       {},
       "0110",
       "1011",
       {{1000000, 2000000}},
       50,
       1,
       26,
       false,
       0,
       3000},
      {"a bad audio packet removes the sections it overlaps",
       {section(0, 1000, 25), section(1000, 2000, 25), section(2000, 3000, 25)},
       {other(audio, 1990, 1990, true)},
       "011",
       "101",
       {{1000000, 3000000}},
       25,
       50,
       50,
       false,
       0,
       1000},
      {"an unplaceable audio packet takes the section at the video clock",
       {section(0, 1000, 25), section(1000, 2000, 25), section(2000, 3000, 25)},
       {other(audio, 12500, 1500)},
       "010",
       "101",
       {{1000000, 2000000}},
       50,
       25,
       25,
       false,
       0,
       3000},
      {"an audio packet without time cannot be placed",
       {section(0, 1000, 25), section(1000, 2000, 25)},
       {other(audio, std::numeric_limits<std::int64_t>::min(), 500)},
       "10",
       "11",
       {{0, 1000000}},
       25,
       25,
       25,
       false,
       1000,
       2000},
      {"bad packets of omitted streams damage nothing",
       {section(0, 1000, 25), section(1000, 2000, 25)},
       {other(2, 500, 500, true)},
       "00",
       "10",
       {},
       50,
       0,
       0,
       false,
       0,
       2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Planned planned = plan_of(c.groups, c.records);
    EXPECT_EQ(flags(planned.groups, &staging::recovery::Group::damaged), c.damaged);
    EXPECT_EQ(flags(planned.groups, &staging::recovery::Group::drop_leading), c.drop_leading);
    EXPECT_EQ(planned.plan.intervals, c.intervals);
    // The lost time is the sum of all the intervals, including one that lies before the window:
    // 80000 for the open first section.
    std::int64_t lost = 0;
    for (const staging::recovery::Interval& interval : c.intervals) lost += interval.end_us - interval.start_us;
    EXPECT_EQ(planned.plan.lost_duration_us, lost);
    EXPECT_EQ(planned.plan.retained_video_frames, c.retained);
    EXPECT_EQ(planned.plan.removed_decoded_frames, c.removed_decoded);
    EXPECT_EQ(planned.plan.removed_video_packets, c.removed_packets);
    EXPECT_EQ(planned.plan.video_reencoded, c.reencoded);
    EXPECT_EQ(planned.plan.window_start_us, c.window_start_ms * 1000);
    EXPECT_EQ(planned.plan.window_end_us, c.window_end_ms * 1000);
  }
}

TEST(RecoveryPlan, NothingDecodableIsRefused) {
  try {
    // The first section is damaged and the second has no decoded frame, so nothing is left to
    // keep.
    plan_of({damaged(section(0, 1000, 25)), section(1000, 2000, 0)}, {});
    ADD_FAILURE() << "no refusal";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "No independently decodable sections remain; original preserved");
  }
}

TEST(RecoveryPlan, OtherStreamsTakeTheNearestEpochAndKeepTiesOnTheOwnOne) {
  // Packets 0 and 1 come before the first video packet (epoch 0 starts at 2);
  // epoch 1 (from packet 4) moved the raw timeline 5 s ahead.
  const std::vector<staging::recovery::Epoch> epochs{{2, 100000}, {4, 5100000}};
  // An epoch's offset is subtracted from the raw time, and the result closest to the video clock
  // wins. Packet 3 gives 5200 - 100 = 5100 in its own epoch but 5200 - 5100 = 100 in the next,
  // exactly its clock. Packet 4 gives -1500 or 3500 around clock 1000, 2500 away both times, so
  // its own epoch stands.
  std::vector<staging::recovery::PacketInfo> records{
      other(audio, 150, 0),             // 0: before any epoch: the first one
      other(audio, 3700, 1100),         // 1: own epoch 0; next epoch ties (2.5 s each way): own stays
      staging::recovery::PacketInfo{},  // 2: video
      other(audio, 5200, 100),          // 3: own epoch 0, but epoch 1 is nearer
      other(audio, 3600, 1000),         // 4: own epoch 1; previous ties: own stays
      other(audio, 1100, 1000),         // 5: own epoch 1, previous one nearer
  };
  // Fills index 2, where epoch 0 begins, so that the packet numbers line up with the epochs. The
  // checks below skip it.
  records[2].stream = video;
  records[4].dts_us = staging::recovery::unset_time;
  const Planned planned = plan_of({section(0, 2000, 50)}, records, epochs);
  const std::int64_t expected_ms[] = {50, 3600, 0, 100, -1500, 1000};
  for (std::size_t i : {0u, 1u, 3u, 4u, 5u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(planned.records[i].time_us, expected_ms[i] * 1000);
    EXPECT_FALSE(planned.records[i].bad);
  }
  // The dts moves by the same epoch offset as the time: 5200 - 5100 = 100 ms.
  EXPECT_EQ(planned.records[3].dts_us, 100000);
  EXPECT_EQ(planned.records[4].dts_us, -1500000);  // no raw dts: the new time
}

TEST(RecoveryPlan, PlacementLimitIsTenSeconds) {
  // Both packets have their clock at 1000 ms: 11000 is exactly 10 s away and still accepted, 11001
  // is one millisecond too far. The refused one is marked bad and gets the clock's time for both
  // time and dts. As it damages the second section, the first is needed for a plan to remain.
  const Planned planned = plan_of({section(0, 1000, 25), section(1000, 30000, 725)},
                                  {other(audio, 11000, 1000), other(audio, 11001, 1000)});
  EXPECT_FALSE(planned.records[0].bad);
  EXPECT_EQ(planned.records[0].time_us, 11000000);
  EXPECT_TRUE(planned.records[1].bad);
  EXPECT_EQ(planned.records[1].time_us, 1000000);
  EXPECT_EQ(planned.records[1].dts_us, 1000000);
}

TEST(RecoveryPlan, DeliveryAndOutputTimeCloseUpRemovedSpans) {
  // Kept [0, 1 s) and an open section [3 s, 4 s) with two leading pictures;
  // [1 s, 3 s) removed, which the open section's leading pictures extend.
  const Planned planned =
      plan_of({open_section(0, 1000, 26, 1), damaged(section(1000, 2000, 25)), damaged(section(2000, 3000, 25)),
               open_section(3000, 4000, 27, 2)},
              {});
  const staging::recovery::RecoveryPlan& plan = planned.plan;
  ASSERT_EQ(plan.intervals, (std::vector<staging::recovery::Interval>{{-40000, 0}, {1000000, 3000000}}));
  EXPECT_EQ(plan.window_start_us, 0);
  // Output time starts at 1 s for the window start, and each removed span that has ended by then
  // is subtracted: 3000000 - 2000000 + 1000000 = 2000000. Inside a span the result runs ahead of
  // that, so it is meaningful only for packets that are kept.
  EXPECT_EQ(staging::recovery::output_time_us(0, plan), 1000000);  // the interval before the window is skipped
  EXPECT_EQ(staging::recovery::output_time_us(960000, plan), 1960000);
  EXPECT_EQ(staging::recovery::output_time_us(1500000, plan), 2500000);  // inside a removed span: not yet counted
  EXPECT_EQ(staging::recovery::output_time_us(3000000, plan), 2000000);
  EXPECT_EQ(staging::recovery::output_time_us(3960000, plan), 2960000);

  // Video is tied to its section by index, so a leading picture can carry a time before the start
  // of its own section, as 2960 does in section 3.
  const auto video_at = [](std::int64_t ms, std::uint64_t group) {
    staging::recovery::PacketInfo record;
    record.stream = video;
    record.time_us = ms * 1000;
    record.group = group;
    return record;
  };
  // Audio is judged by its whole extent: 21.333 ms from 990 ends past 1000, inside the removed
  // span, while a packet starting exactly at 3000 is kept. Section 3 is kept, so the picture at
  // 4000 fails only because the window end is exclusive.
  const struct {
    const char* name;
    staging::recovery::PacketInfo record;
    bool delivered;
  } cases[] = {
      {"kept picture", video_at(500, 0), true},
      {"leading picture of the first section", video_at(-40, 0), false},
      {"picture of a removed section", video_at(1500, 1), false},
      {"leading picture after a removed section", video_at(2960, 3), false},
      {"picture of the open section", video_at(3000, 3), true},
      {"bad picture",
       [&] {
         staging::recovery::PacketInfo r = video_at(500, 0);
         r.bad = true;
         return r;
       }(),
       false},
      {"at the window end", video_at(4000, 3), false},
      {"audio in the kept time", other(audio, 900, 900), true},
      {"audio reaching into a removed span", other(audio, 990, 990), false},
      {"audio right after a removed span", other(audio, 3000, 3000), true},
      {"audio before the window", other(audio, -10, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The unqualified call is found through the namespace of its argument types. It takes the
    // planned sections, since the damaged and drop_leading marks are set there.
    EXPECT_EQ(delivered(c.record, video, planned.groups, plan), c.delivered);
  }
}

}  // namespace
}  // namespace veltrane::media::recovery
