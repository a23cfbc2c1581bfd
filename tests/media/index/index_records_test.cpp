// The typed index texts (decoded frame index, pts payload, navigation record),
// the index-cache table and its payload checks, and the one fingerprint per
// navigation call.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "media/index/decoded_frame_index.h"
#include "media/index/frame_pts_payload.h"
#include "media/index/index_cache.h"
#include "media/index/navigation_record.h"
#include "media/index/video_navigation.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

namespace veltrane::media {
namespace {

// Replaces the first match only. A missing pattern fails the test and returns the text unchanged,
// so a damage case cannot quietly stop damaging anything when the format changes.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

index::DecodedFrameIndex two_frame_index() {
  // The variable shares its name with the namespace. Before :: the language looks up only
  // namespaces and types, so index::DecodedFrameRecord below still names the type.
  index::DecodedFrameIndex index;
  index.header.source_uuid = "source-0123456789abcdef";
  index.header.video_stream = 0;
  index.header.codec = "h264";
  index.header.time_base_num = 1;
  index.header.time_base_den = 1000;
  index.header.index_decoder = "h264";
  index.header.index_backend = "software";
  index.header.hardware_active = false;
  index.header.packet_count = 2;
  // Has to equal the number of records added below, because the reader refuses a text whose count
  // and frames disagree.
  index.header.frame_count = 2;
  index.keyframes = {0};
  for (std::uint64_t i = 0; i < 2; ++i) {
    index::DecodedFrameRecord record;
    // With a time base of 1/1000 the timestamps 0 and 40 lie 40 milliseconds apart, the spacing of
    // 25 frames per second.
    record.pts = static_cast<std::int64_t>(i) * 40;
    record.display_frame = i;
    record.frame_type = i == 0 ? "I" : "P";
    record.random_access_type = i == 0 ? "H264_IDR" : "NONE";
    record.parameter_set_hash = "0123456789abcdef";
    record.a53_caption_data = "c0ff";
    // Only the second frame is marked corrupt, so both values of the flag pass through the text.
    record.decode_corrupt = i == 1;
    index.frames.push_back(record);
  }
  return index;
}

TEST(DecodedFrameIndexText, WritesAndReadsBack) {
  const index::DecodedFrameIndex index = two_frame_index();
  const std::string text = to_json(index);
  const auto read = index::read_decoded_frame_index(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->frames, index.frames);
  EXPECT_EQ(read->keyframes, index.keyframes);
  // Comparing the rewritten text also covers the header, which the two comparisons above leave
  // out.
  EXPECT_EQ(to_json(*read), text);

  // The sample form carries timing on top of the normal header, so it gets a round trip of its
  // own.
  index::DecodedFrameIndex sample = index;
  sample.header.sample = true;
  sample.header.timing = index::DecodedSampleTiming{1, 1, 5000};
  const auto sample_read = index::read_decoded_frame_index(to_json(sample));
  ASSERT_TRUE(sample_read);
  EXPECT_TRUE(sample_read->header.sample);
  EXPECT_EQ(to_json(*sample_read), to_json(sample));
}

TEST(DecodedFrameIndexText, RefusesWhatTheRulesRefuse) {
  const std::string text = to_json(two_frame_index());
  // Each entry makes one change to a text that is otherwise accepted. The reader takes only the
  // exact form the writer produces: a space after a colon or at the end is enough to be refused,
  // and so is an older revision.
  const std::vector<std::string> refused = {
      replaced(text, "video-frame-index-v2", "video-frame-index-v3"),
      replaced(text, "\"indexer_revision\":5", "\"indexer_revision\":4"),
      replaced(text, "\"frame_count\":2", "\"frame_count\":3"),
      replaced(text, "\"pts\":40,", "\"pts\":40,\"pts\":41,"),              // a repeated member
      replaced(text, "\"codec\":\"h264\"", "\"codec\":\"h264\",\"x\":1"),  // an unknown member
      replaced(text, "\"frames\":[", "\"frames\": ["),
      text + " ",
      "{\"schema\":\"video-frame-index-v2\",\"error\":\"input open failed\"}",
  };
  for (const std::string& damaged : refused) EXPECT_FALSE(index::read_decoded_frame_index(damaged)) << damaged;
}

// A text read in pieces of any size, cuts inside names, strings and records
// included, reads as the whole text does.
TEST(DecodedFrameIndexText, PiecesReadAsTheWholeText) {
  index::DecodedFrameIndex index = two_frame_index();
  index::DecodedFrameRecord odd = index.frames[1];
  // The reader has to tell these from the braces that close a record, also when a piece ends
  // between the backslash and the quote.
  odd.mastering_hash = "}{\"[";  // braces and a quote inside a string
  index.frames.set(1, odd);
  const std::string text = to_json(index);
  const auto in_pieces = [](std::string_view whole, std::size_t size) {
    // The reader is told the total size first, then fed in order. Only finish gives the result,
    // because a missing end cannot be known earlier.
    index::DecodedIndexReader reader(whole.size());
    for (std::size_t at = 0; at < whole.size(); at += size) reader.feed(whole.substr(at, size));
    return reader.finish();
  };
  // Size 1 cuts at every possible place, and text.size() passes the whole text as one piece.
  for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{300}, text.size()}) {
    SCOPED_TRACE(size);
    const auto read = in_pieces(text, size);
    ASSERT_TRUE(read);
    EXPECT_EQ(to_json(*read), text);
  }
  // Takes out the comma between the two records, which leaves both records intact but the array
  // malformed.
  const std::string records_joined = replaced(text, "},{", "}{");
  // Besides the joined records, these are a text without its last brace, one with a brace too
  // many, a count of 1 for two frames, and a frames array that closes before its records.
  const std::vector<std::string> refused = {
      text.substr(0, text.size() - 1),
      text + "}",
      records_joined,
      replaced(text, "\"frame_count\":2", "\"frame_count\":1"),
      replaced(text, "\"frames\":[", "\"frames\":[]"),
  };
  for (const std::string& damaged : refused) {
    EXPECT_FALSE(index::read_decoded_frame_index(damaged)) << damaged;
    // Both ways of reading have to refuse the same texts; pieces of 3 bytes put the damage near or
    // across a cut.
    EXPECT_FALSE(in_pieces(damaged, 3)) << damaged;
  }
}

TEST(FramePtsPayloadText, BothFormsWriteAndReadBack) {
  // The false flag selects the packet form, which also writes the stream number, the packet proof
  // and the last duration. The decoded form has none of these three, and its first timestamp is
  // negative, which is allowed.
  index::FramePtsPayload packet{"source-1", false, 2, 1, 40, {0, 40, 80}};
  index::FramePtsPayload decoded{"source-1", true, std::nullopt, std::nullopt, std::nullopt, {-20, 0}};
  EXPECT_EQ(to_json(packet),
            "{\"schema\":\"video-frame-pts-index-v2\",\"indexer_revision\":6,\"source_uuid\":\"source-1\","
            "\"video_stream\":2,\"av1_packet_proof\":1,\"index_method\":\"packet-presentation-order\","
            "\"frame_count\":3,\"last_duration\":40,\"pts\":[0,40,80]}");
  for (const index::FramePtsPayload& payload : {packet, decoded}) {
    const auto read = index::read_frame_pts_payload(to_json(payload));
    ASSERT_TRUE(read);
    EXPECT_EQ(to_json(*read), to_json(payload));
  }
  const std::string text = to_json(packet);
  // Timestamps have to rise: 80 before 40 is refused, and so is the smallest 64-bit value after
  // 40. A count of 2 for three timestamps, a newer revision and an unknown method name are refused
  // as well.
  for (const std::string& damaged : {replaced(text, "[0,40,80]", "[0,80,40]"),
                                     replaced(text, "[0,40,80]", "[0,40,-9223372036854775808]"),
                                     replaced(text, "\"frame_count\":3", "\"frame_count\":2"),
                                     replaced(text, "\"indexer_revision\":6", "\"indexer_revision\":7"),
                                     replaced(text, "packet-presentation-order", "other-order")})
    EXPECT_FALSE(index::read_frame_pts_payload(damaged)) << damaged;
}

TEST(NavigationRecordText, EachFormKeepsItsOrder) {
  // frame_count is not set on any of these records; the text shows the number of entries in
  // frame_pts, here 2.
  index::NavigationRecord table;
  table.source_uuid = "source-1";
  table.time_base_num = 1;
  table.time_base_den = 12800;
  table.navigation_only = true;
  table.timing_source = "av1-mp4-sample-table";
  table.metadata_bytes_read = 900;
  table.keyframes = {0};
  table.frame_pts = {0, 512};
  table.navigation_revision = 6;
  table.index_selection = "mp4-sample-table";
  EXPECT_EQ(to_json(table),
            "{\"schema\":\"worker-navigation-v1\",\"source_uuid\":\"source-1\",\"time_base_num\":1,"
            "\"time_base_den\":12800,\"frame_count\":2,\"navigation_only\":true,\"timing_source\":\"av1-mp4-sample-"
            "table\",\"metadata_bytes_read\":900,\"keyframes\":[0],\"frame_pts\":[0,512],\"navigation_revision\":6,"
            "\"index_selection\":\"mp4-sample-table\"}");

  // The order of members differs between the forms: here timing_source comes last, while in the
  // table form it stands before the keyframes. The texts are compared byte for byte, so moving a
  // member breaks the test.
  index::NavigationRecord packet;
  packet.source_uuid = "source-1";
  packet.time_base_num = 1;
  packet.time_base_den = 1000;
  packet.frame_rate_num = 25;
  packet.frame_rate_den = 1;
  packet.keyframes = {0};
  packet.frame_pts = {0, 40};
  packet.av1_packet_proof = 1;
  packet.timing_source = "packet-verified-pts";
  EXPECT_EQ(to_json(packet),
            "{\"schema\":\"worker-navigation-v1\",\"source_uuid\":\"source-1\",\"time_base_num\":1,"
            "\"time_base_den\":1000,\"frame_rate_num\":25,\"frame_rate_den\":1,\"frame_count\":2,\"keyframes\":[0],"
            "\"frame_pts\":[0,40],\"av1_packet_proof\":1,\"timing_source\":\"packet-verified-pts\"}");

  index::NavigationRecord projection;
  projection.source_uuid = "source-1";
  projection.time_base_num = 1;
  projection.time_base_den = 90000;
  projection.keyframes = {0};
  projection.frame_pts = {3600};
  // One letter for the one frame in frame_pts.
  projection.frame_types = "D";
  projection.corrupt_frames = std::vector<std::uint64_t>{};
  projection.codec = "h264";
  projection.navigation_revision = 6;
  projection.index_selection = "software-device-unavailable";
  // Setting the sample diagnostics brings the sample_timing member into the text, which one of the
  // damage cases below takes out again.
  projection.sample = index::NavigationSampleDiagnostics{0.25, 0, false};
  for (const index::NavigationRecord& record : {table, packet, projection}) {
    const std::string text = to_json(record);
    const auto read = index::read_navigation_record(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(to_json(*read), text);
  }
  const std::string text = to_json(projection);
  // Refused are a count that disagrees with the timestamps, a repeated member, sample diagnostics
  // without their sample_timing, and a record that carries an error.
  for (const std::string& damaged :
       {replaced(text, "\"frame_count\":1", "\"frame_count\":2"),
        replaced(text, "\"codec\":\"h264\"", "\"codec\":\"h264\",\"codec\":\"hevc\""),
        replaced(text, "\"sample_timing\":\"after-warmup\",", ""),
        replaced(text, "\"frame_types\":\"D\"", "\"frame_types\":\"D\",\"error\":\"x\"")})
    EXPECT_FALSE(index::read_navigation_record(damaged)) << damaged;
}

TEST(IndexCacheTable, NamesEveryDefaultFile) {
  test::ScratchFolder folder;
  ::setenv("LOCALAPPDATA", folder.path().c_str(), 1);
  // File names are built from the source uuid, the stream number and an ending for the kind.
  // Without distinct endings, kinds for the same stream would overwrite each other; the decoded
  // index is the one with no ending.
  const struct {
    index::IndexCacheKind kind;
    const char* name;
  } cases[] = {{index::IndexCacheKind::decoded_frame_index, "source-1-video-2.json"},
               {index::IndexCacheKind::frame_pts_index, "source-1-video-2-pts-v2.json"},
               {index::IndexCacheKind::navigation_software, "source-1-video-2-navigation-software-v1.json"},
               {index::IndexCacheKind::navigation_auto, "source-1-video-2-navigation-auto-v1.json"}};
  for (const auto& c : cases) {
    const auto path = index::index_cache_path(c.kind, "source-1", 2);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->filename(), c.name);
    // The folder follows the LOCALAPPDATA value set above, which keeps the test away from a real
    // cache folder.
    EXPECT_EQ(path->parent_path(), folder.path() / "Veltranium" / "indexes");
  }
  ::unsetenv("LOCALAPPDATA");
}

// The revision counts only as its own member: the same bytes inside a string
// or a nested value do not make a payload current.
TEST(IndexCachePayload, RevisionIsReadAsAMember) {
  // The accepted base text; the revision and error cases below are made from it by a single
  // change.
  const std::string navigation = "{\"schema\":\"worker-navigation-v1\",\"frame_count\":1,\"keyframes\":[0],"
                                 "\"frame_pts\":[0],\"navigation_revision\":6}";
  EXPECT_TRUE(index::index_cache_payload_current(index::IndexCacheKind::navigation_auto, navigation));
  // After unescaping, the note reads "navigation_revision":6, so a plain search for the name could
  // take it for the member.
  const std::string hidden_in_string =
      "{\"schema\":\"worker-navigation-v1\",\"note\":\"\\\"navigation_revision\\\":6\",\"frame_count\":1,"
      "\"keyframes\":[0],\"frame_pts\":[0]}";
  const std::string hidden_in_object = "{\"schema\":\"worker-navigation-v1\",\"old\":{\"navigation_revision\":6},"
                                       "\"frame_count\":1,\"keyframes\":[0],\"frame_pts\":[0]}";
  const std::string revision_four = replaced(navigation, "\"navigation_revision\":6", "\"navigation_revision\":4");
  // The revision is still right here, but a payload that reports an error must not count as
  // current.
  const std::string failed = replaced(navigation, "\"frame_count\":1", "\"error\":\"x\",\"frame_count\":1");
  for (const std::string& text : {hidden_in_string, hidden_in_object, revision_four, failed})
    EXPECT_FALSE(index::index_cache_payload_current(index::IndexCacheKind::navigation_software, text)) << text;

  // This check does not demand a complete index: the text has no frame_count or codec, and the
  // space inside the frames array does no harm.
  EXPECT_TRUE(index::index_cache_payload_current(index::IndexCacheKind::decoded_frame_index,
                                                 "{\"schema\":\"video-frame-index-v2\",\"indexer_revision\":5,"
                                                 "\"source_uuid\":\"s\",\"frames\":[ ]}"));
  // The revision appears only inside the codec string, so the payload has no revision member at
  // all.
  EXPECT_FALSE(index::index_cache_payload_current(index::IndexCacheKind::decoded_frame_index,
                                                  "{\"schema\":\"video-frame-index-v2\",\"codec\":\"\\\"indexer_"
                                                  "revision\\\":5\",\"source_uuid\":\"s\"}"));
  // Revision 6 is the right one for the pts kind, but the schema is that of the decoded index, so
  // the payload is refused for this kind.
  EXPECT_FALSE(index::index_cache_payload_current(index::IndexCacheKind::frame_pts_index,
                                                  "{\"schema\":\"video-frame-index-v2\",\"indexer_revision\":6,"
                                                  "\"index_method\":\"x\"}"));
}

TEST(NavigationFingerprint, TakenOnceAndRecheckedOnce) {
  test::ScratchFolder folder;
  ::setenv("LOCALAPPDATA", folder.path().c_str(), 1);
  test::ClipOptions options;
  options.frames = 12;
  const std::filesystem::path source = folder.path() / "clip.mkv";
  test::make_test_clip(source, options);
  int calls = 0;
  // Passes each call on to the real fingerprint and counts it. It holds calls by reference, which
  // is why the count can be reset between the two runs.
  const index::SourceFingerprinter counting = [&](const std::filesystem::path& path) {
    ++calls;
    return index::source_identity_fingerprint(path);
  };
  // The new LOCALAPPDATA folder holds no cache yet, so this first call has to build the navigation
  // and then make sure that the source did not change meanwhile.
  const std::string cold = index::load_or_build_video_navigation(source, false, 0, {}, counting);
  EXPECT_EQ(calls, 2) << cold;  // before, and the check after the build
  calls = 0;
  // The second call finds the cache stored by the first and returns the same text. With no build
  // there is nothing to check again, so one fingerprint is enough.
  EXPECT_EQ(index::load_or_build_video_navigation(source, false, 0, {}, counting), cold);
  EXPECT_EQ(calls, 1);
  ::unsetenv("LOCALAPPDATA");
}

}  // namespace
}  // namespace veltrane::media
