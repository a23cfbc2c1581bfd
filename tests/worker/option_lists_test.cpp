/*
 * Checks how option text becomes typed values: number lists, cut lists, transport stream settings
 * and whole sets of export pairs. The parsers write into a list or structure the caller supplies,
 * and malformed text ends in an exception. Several numeric limits are not applied while reading: a
 * negative height or a low PID is stored and refused only by a second check on the filled
 * structure. A caller therefore has to read first and check afterwards, and the tests cover both
 * steps.
 */
#include "worker/option_lists.h"

#include "worker/export_options.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <tuple>

using namespace veltrane::worker;
using veltrane::media::exporting::FrameRange;

namespace {

TEST(OptionLists, UnsignedLists) {
  // Empty items are skipped, while order and duplicates are kept: "3,1,,1" gives 3, 1, 1. A
  // leading space is allowed, and 18446744073709551615 is the largest 64-bit unsigned value.
  const std::pair<const char*, std::vector<std::uint64_t>> valid[] = {
      {"", {}}, {",,", {}}, {"3,1,,1", {3, 1, 1}}, {" 7,18446744073709551615,", {7, 18446744073709551615ull}},
  };
  for (const auto& [text, values] : valid) {
    std::vector<std::uint64_t> list;
    append_unsigned_list(text, list);
    EXPECT_EQ(list, values) << text;
  }
  // A second call adds to the list without clearing or sorting it, so "3" and then "1" leaves 3,
  // 1.
  std::vector<std::uint64_t> twice;
  append_unsigned_list("3", twice);
  append_unsigned_list("1", twice);
  EXPECT_EQ(twice, (std::vector<std::uint64_t>{3, 1}));
  // Signs are refused, so "-1" cannot wrap round to a huge number. 18446744073709551616 is one
  // above the largest value and must fail, not overflow. In "1,x" a good first item does not save
  // the list.
  for (const char* text : {"1,x", "-1", "+2", "1 2", "18446744073709551616", "0x10"}) {
    std::vector<std::uint64_t> list;
    EXPECT_ANY_THROW(append_unsigned_list(text, list)) << text;
  }
}

TEST(OptionLists, CutLists) {
  std::vector<FrameRange> ranges;
  append_cut_list("", ranges);
  append_cut_list(",", ranges);
  EXPECT_TRUE(ranges.empty());
  // 50:45 ends before it starts and is still stored as given; the parser checks the form of a
  // range, not the order of its ends.
  append_cut_list("30:40,,50:45", ranges);
  append_cut_list("0:10", ranges);  // a second list appends, unsorted and unmerged
  EXPECT_EQ(ranges, (std::vector<FrameRange>{{30, 40}, {50, 45}, {0, 10}}));

  // Every item needs exactly one colon with a number on both sides. "1:2,3" fails on its second
  // item, although the first is well formed.
  for (const char* text : {"10", "1:2:3", ":5", "5:", "a:b", "1:2,3"}) {
    std::vector<FrameRange> list;
    EXPECT_ANY_THROW(append_cut_list(text, list)) << text;
  }
}

TEST(OptionLists, TransportStreamWords) {
  using Options = veltrane::media::convert::MpegTsMuxOptions;
  // Each option lands in a different field with its own type, so a case carries a predicate that
  // looks at the field it should have changed.
  struct Case {
    const char* name;
    const char* value;
    std::function<bool(const Options&)> holds;
  };
  // The switches read "1" and "true" as on. "yes" and "TRUE" leave them off without an error, so
  // the words are case-sensitive and an unknown one is not reported. The -7 shows that a negative
  // id gets through the parser.
  const Case cases[] = {
      {"--ts-transport-stream-id", "-7", [](const Options& o) { return o.transport_stream_id == -7; }},
      {"--ts-original-network-id", "8", [](const Options& o) { return o.original_network_id == 8; }},
      {"--ts-service-id", "9", [](const Options& o) { return o.service_id == 9; }},
      {"--ts-pmt-start-pid", "32", [](const Options& o) { return o.pmt_start_pid == 32; }},
      {"--ts-start-pid", "8190", [](const Options& o) { return o.start_pid == 8190; }},
      {"--ts-mux-rate", "2000000", [](const Options& o) { return o.mux_rate == 2000000; }},
      {"--ts-pcr-period-ms", "0", [](const Options& o) { return o.pcr_period_ms == 0; }},
      {"--ts-pat-period", "0.25", [](const Options& o) { return o.pat_period == 0.25; }},
      {"--ts-sdt-period", "2", [](const Options& o) { return o.sdt_period == 2.0; }},
      {"--ts-m2ts-mode", "1", [](const Options& o) { return o.m2ts_mode; }},
      {"--ts-system-b", "true", [](const Options& o) { return o.system_b; }},
      {"--ts-emit-nit", "yes", [](const Options& o) { return !o.emit_nit; }},
      {"--ts-resend-headers", "TRUE", [](const Options& o) { return !o.resend_headers; }},
      {"--ts-service-name", "", [](const Options& o) { return o.service_name.empty(); }},
      {"--ts-service-provider", "Sender \"1\"", [](const Options& o) { return o.service_provider == "Sender \"1\""; }},
  };
  for (const Case& c : cases) {
    // A new structure for each case keeps a value set by one option from satisfying the check of
    // another.
    Options options;
    EXPECT_TRUE(parse_transport_stream_option(c.name, c.value, options)) << c.name;
    EXPECT_TRUE(c.holds(options)) << c.name;
  }
  Options untouched;
  // False means the name is not one of these options, which is different from the exception for a
  // bad value. The name must match in full and in case: "--ts-service" is only the beginning of a
  // known name.
  EXPECT_FALSE(parse_transport_stream_option("--ts-service", "x", untouched));
  EXPECT_FALSE(parse_transport_stream_option("--TS-SERVICE-ID", "5", untouched));
  // The 5 passed under the upper-case name was not stored.
  EXPECT_EQ(untouched.service_id, 1);
  // Malformed numbers carry the strict parsers' messages.
  const std::tuple<const char*, const char*, std::string> malformed[] = {
      {"--ts-service-id", "12x", "unexpected characters after signed integer"},
      {"--ts-start-pid", "2147483648", "integer is out of range"},
      {"--ts-pat-period", "0.5s", "unexpected characters after number"}};
  for (const auto& [name, value, message] : malformed) {
    Options options;
    // Reaching ADD_FAILURE means nothing was thrown. 2147483648 is one above the largest 32-bit
    // signed integer, and "12x" is refused whole instead of being read as 12.
    try {
      parse_transport_stream_option(name, value, options);
      ADD_FAILURE() << name << " " << value;
    } catch (const std::exception& error) {
      // The message is compared as text because the expected side is a std::string, so rewording a
      // parser's message breaks this test.
      EXPECT_EQ(error.what(), message);
    }
  }
}

TEST(OptionLists, TransportStreamChecks) {
  // Both PID fields accept 32 to 8190 inclusive; the cases sit on each limit and one step outside
  // it.
  const std::pair<std::int32_t, bool> pids[] = {{31, false}, {32, true}, {8190, true}, {8191, false}};
  for (const auto& [pid, valid] : pids) {
    veltrane::media::convert::MpegTsMuxOptions pmt;
    pmt.pmt_start_pid = pid;
    EXPECT_EQ(transport_stream_options_valid(pmt), valid) << pid;
    // The second field gets its own structure, so a refusal can come only from the PID under test
    // and not from the one set above.
    veltrane::media::convert::MpegTsMuxOptions start;
    start.start_pid = pid;
    EXPECT_EQ(transport_stream_options_valid(start), valid) << pid;
  }
  veltrane::media::convert::MpegTsMuxOptions rate;
  // A negative rate is refused while zero is a valid setting, so the check must not demand a
  // positive number.
  rate.mux_rate = -1;
  EXPECT_FALSE(transport_stream_options_valid(rate));
  rate.mux_rate = 0;
  EXPECT_TRUE(transport_stream_options_valid(rate));
}

}  // namespace

namespace {

using veltrane::worker::ExportOptionColumn;
using veltrane::worker::ExportOptions;
using veltrane::worker::ModeOptions;

// Starts from default options and only reads the pairs; it does not run export_options_refusal, so
// a test that cares about limits calls that itself. Exceptions from reading pass through to the
// caller.
ExportOptions read_pairs(const std::vector<ModeOptions::Pair>& pairs, ExportOptionColumn column) {
  ExportOptions options;
  read_export_option_pairs(pairs, column, options);
  return options;
}

// The optional pairs in command-line order: later scalars win, lists append,
// "smart" after another mode word sets the smart mode again, fade seconds
// take their leading number.
TEST(ExportOptions, PairsFillTheOptionStructures) {
  const ExportOptions read = read_pairs({{"--mode", "keyframe"},
                                         {"--streams", "3"},
                                         {"--streams", "1,,"},
                                         {"--mode", "smart"},
                                         {"--audio-offset-ms", "-40"},
                                         {"--audio-codec", "pcm"},
                                         {"--audio-gain-db", "1.5"},
                                         {"--video-codec", "hevc"},
                                         {"--video-fade-in", " 2.5s"},
                                         {"--video-fade-out", "60"},
                                         {"--fade-audio", "false"},
                                         {"--ts-m2ts-mode", "yes"},
                                         {"--video-width", "640"},
                                         {"--video-width", "720"}},
                                        ExportOptionColumn::edit_export);
  EXPECT_EQ(read.mode, veltrane::media::exporting::EditExportMode::smart_render);
  // "3" followed by "1,," gives 3, 1: the second list is appended and its empty items are dropped.
  EXPECT_EQ(read.streams, (std::vector<std::uint64_t>{3, 1}));
  EXPECT_EQ(read.audio_offset_ms, -40);
  EXPECT_EQ(read.audio.codec, veltrane::media::transcode::AudioOutputCodec::pcm_s16le);
  // These flags let later code tell an option that was given from one that merely holds its
  // default.
  EXPECT_TRUE(read.audio_codec_given && read.audio_gain_given);
  EXPECT_EQ(read.video.codec, veltrane::media::transcode::VideoOutputCodec::hevc);
  // " 2.5s" becomes 2.5 because fades ignore what follows the number, whereas the strict parser
  // used for --ts-pat-period refuses "0.5s".
  EXPECT_EQ(read.video.fade_in_seconds, 2.5);
  EXPECT_EQ(read.video.fade_out_seconds, 60.0);
  EXPECT_FALSE(read.video.fade_audio);
  // The pair said "yes", which does not switch this on.
  EXPECT_FALSE(read.transport.m2ts_mode);
  // 640 was given first and 720 after it; a scalar keeps the last value.
  EXPECT_EQ(read.video.width, 720);
  // No value means nothing was refused.
  EXPECT_EQ(export_options_refusal(read, ExportOptionColumn::edit_export), std::nullopt);
}

// Each column accepts only its own words; the checks refuse what no engine
// option may hold.
TEST(ExportOptions, ColumnsAndChecks) {
  // These fail during reading, either because the column does not take the word or because the
  // value cannot be used. A fade of "inf" is refused although it can be read as a floating-point
  // number, and "x" has no leading number at all.
  const std::tuple<ModeOptions::Pair, ExportOptionColumn> refused[] = {
      {{"--streams", "1"}, ExportOptionColumn::project_export},
      {{"--mode", "full"}, ExportOptionColumn::project_export},
      {{"--audio-codec", "aac"}, ExportOptionColumn::video_transform},
      {{"--ts-service-id", "2"}, ExportOptionColumn::video_transform},
      {{"--video-fade-in", "-1"}, ExportOptionColumn::edit_export},
      {{"--video-fade-in", "inf"}, ExportOptionColumn::edit_export},
      {{"--video-fade-in", "x"}, ExportOptionColumn::edit_export},
      {{"--video-hardware", "cuda"}, ExportOptionColumn::edit_export},
      {{"--video-smart-profile", "1"}, ExportOptionColumn::edit_export},
  };
  for (const auto& [pair, column] : refused) {
    EXPECT_THROW(read_pairs({pair}, column), std::exception) << pair.name << " " << pair.value;
  }
  // Transport stream limits count only for the edit export, so a start PID of 31 or a mux rate of
  // -1 passes the video transform check. Limits on the picture and bitrate apply to both.
  const std::tuple<ModeOptions::Pair, bool, bool> checked[] = {
      // pair, valid for the edit export, valid for the video transform
      {{"--video-bit-depth", "10"}, true, true},
      {{"--video-bit-depth", "12"}, false, false},
      {{"--video-height", "-1"}, false, false},
      {{"--video-max-bitrate-kbps", "-5"}, false, false},
      {{"--ts-start-pid", "32"}, true, true},
      {{"--ts-start-pid", "31"}, false, true},
      {{"--ts-mux-rate", "-1"}, false, true},
  };
  for (const auto& [pair, edit_valid, transform_valid] : checked) {
    // Read with the edit export column for both checks, since the video transform column refuses
    // --ts- words such as --ts-service-id while reading.
    const ExportOptions read = read_pairs({pair}, ExportOptionColumn::edit_export);
    const auto edit_refusal = export_options_refusal(read, ExportOptionColumn::edit_export);
    EXPECT_EQ(!edit_refusal, edit_valid) << pair.name << pair.value;
    // The refusal is dereferenced below, so valid cases have to skip this step.
    if (edit_refusal) {
      // The message must begin with the option and its value as typed, for example
      // "--video-bit-depth 12 is not a value it takes"; what follows is left open.
      EXPECT_EQ(edit_refusal->rfind(pair.name + " " + pair.value + " is not a value it takes", 0), 0u);
    }
    EXPECT_EQ(!export_options_refusal(read, ExportOptionColumn::video_transform), transform_valid) << pair.name;
  }
}

}  // namespace
