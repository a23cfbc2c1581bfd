// The metadata lab, the container inventory and the HEVC extraction: the
// packet NAL walk on bytes, and the built program's lines, files and exit codes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/hdr_dynamic_metadata.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
}

#include "cli/container_inventory.h"
#include "cli/hevc_extract.h"
#include "cli/main10_test_mkv.h"
#include "media/boundary/hevc_metadata_nal.h"
#include "media/foundation/ffmpeg/hdr10_plus.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "tests/cli/cli_runs.h"
#include "tests/support/json_document.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/support/test_process.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrane::test;
using Bytes = std::vector<std::uint8_t>;

// Compared whole with the program's error output, so a change in the option list has to be made
// here too.
const std::string usage =
    "usage: veltrane-cli metadata-lab --input <annex-b-file> [--codec h264|hevc] [--output report.json] [--strict] "
    "[--container] [--max-frames N] [--generate-mkv output.mkv] [--inject-rpu raw_rpu.bin]\n";

// (offset, size) of every unit the walk visits.
std::vector<std::pair<std::size_t, std::size_t>> walked(const Bytes& packet) {
  std::vector<std::pair<std::size_t, std::size_t>> units;
  // The visited spans have to point into the packet itself, since the offsets come from pointer
  // subtraction. The two bounds checks report a span that runs outside before its offset is
  // compared.
  veltrane::cli::walk_packet_nals(packet, [&](std::span<const std::uint8_t> unit) {
    EXPECT_GE(unit.data(), packet.data());
    EXPECT_LE(unit.data() + unit.size(), packet.data() + packet.size());
    units.emplace_back(static_cast<std::size_t>(unit.data() - packet.data()), unit.size());
  });
  return units;
}

// ffmpeg's own Annex-B extraction of the first video stream.
fs::path ffmpeg_annex_b(const fs::path& source, const fs::path& output) {
  const ProgramRun run = run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source.string(), "-map", "0:v:0",
                                      "-c", "copy", "-bsf:v", "hevc_mp4toannexb", "-f", "hevc", output.string()});
  // Throws so that a failed reference run ends the test instead of leaving an absent or partial
  // file to compare with.
  if (run.exit_code != 0) throw std::runtime_error("ffmpeg extraction failed: " + run.err);
  return output;
}

JsonValue container_report(const fs::path& input, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"metadata-lab", "--container", "--input", input.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  const ProgramRun run = run_cli(args);
  // Non-fatal checks, because gtest's ASSERT macros need a function that returns void. If the
  // output is no JSON, the parse throws and ends the test.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  return parse_json_or_throw(run.out);
}

}  // namespace

// Pins how a packet is read: with a start code in it, units run from one code to the next; without
// one, each unit follows a 4-byte big-endian length. In the first case the codes begin at 2 and 8,
// so the units are bytes 5 to 7 and 12 to 13. In the plain lengths case, the length 2 at offset 0
// gives (4, 2) and the length 3 at offset 6 gives (10, 3).
TEST(PacketNalWalk, SplitsAnnexBAndLengthPrefixedPackets) {
  struct Case {
    const char* name;
    Bytes packet;
    std::vector<std::pair<std::size_t, std::size_t>> units;
  };
  // Bad lengths end the walk but keep the units already visited. A length below 2 cannot hold the
  // two-byte HEVC header. The length FFFFFFFF of the overrun case would start a unit at offset 10,
  // where a 32-bit sum wraps to 9 and looks as if it fitted. A length equal to all the remaining
  // bytes is accepted, one more is not.
  const Case cases[] = {
      // Bytes before the first start code are skipped; 3- and 4-byte codes.
      {"annex-b", {9, 9, 0, 0, 1, 0x4E, 1, 7, 0, 0, 0, 1, 0x7C, 1}, {{5, 3}, {12, 2}}},
      {"start codes only", {0, 0, 1, 0, 0, 0, 1}, {}},
      {"a start code at the very end", {0x4E, 1, 5, 0, 0, 1}, {}},
      // A start code anywhere makes the packet Annex-B, even after a length field.
      {"length then start code", {0, 0, 0, 3, 0, 0, 1, 0x4E}, {{7, 1}}},
      {"lengths", {0, 0, 0, 2, 0x4E, 1, 0, 0, 0, 3, 0x7C, 1, 9}, {{4, 2}, {10, 3}}},
      {"a length below 2 stops", {0, 0, 0, 2, 0x4E, 1, 0, 0, 0, 0, 0x7C, 0, 0, 0, 2, 0x4E, 1}, {{4, 2}}},
      {"an overrun stops", {0, 0, 0, 2, 0x4E, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x4E, 1}, {{4, 2}}},
      {"one byte past the end stops", {0, 0, 0, 3, 0x4E, 1}, {}},
      {"a short tail is left", {0, 0, 0, 2, 0x4E, 1, 0, 0, 2}, {{4, 2}}},
  };
  for (const Case& c : cases) EXPECT_EQ(walked(c.packet), c.units) << c.name;
}

// The unit type is bits 1 to 6 of the first header byte: 4E >> 1 = 39 is the prefix SEI, 7C >> 1 =
// 62 the RPU, 50 >> 1 = 40 the suffix SEI. Counters add up over packets, while the hash set holds
// each distinct SEI content once.
TEST(PacketNalWalk, CountsSeiContentsAndRpus) {
  using veltrane::cli::DistinctHashes;
  using veltrane::cli::PacketNalTally;
  using veltrane::cli::tally_packet_nals;
  // Two prefix SEIs that differ only in the packet's last byte, an RPU, a
  // suffix SEI (type 40) and an H.264 SEI header (6: HEVC type 3) that count as neither.
  const Bytes first{0, 0, 1, 0x4E, 1, 5, 1, 0, 0, 1, 0x7C, 1, 0, 0, 1, 0x50, 1, 0, 0, 1, 0x06, 5, 0, 0, 1, 0x4E, 1, 5, 2};
  const Bytes again = first;
  Bytes last_byte = first;
  last_byte.back() = 3;
  PacketNalTally tally;
  DistinctHashes hashes;
  tally_packet_nals(first, tally, hashes);
  EXPECT_EQ(tally.sei_nals, 2u);
  EXPECT_EQ(tally.rpu_nals, 1u);
  EXPECT_EQ(hashes.size(), 2u);
  tally_packet_nals(again, tally, hashes);
  EXPECT_EQ(hashes.size(), 2u);
  // The third packet brings two SEIs again, 2 + 2 + 2 = 6 in all, but only the one that ends in 3
  // is new, so the set grows from 2 to 3.
  tally_packet_nals(last_byte, tally, hashes);
  EXPECT_EQ(tally.sei_nals, 6u);
  EXPECT_EQ(hashes.size(), 3u);
  // Many distinct values through the table's growth, the value 0 among them.
  DistinctHashes many;
  // The multiplier is odd, so the products stay distinct modulo 2^64; the second pass repeats them
  // all and must add nothing.
  for (std::uint64_t i = 0; i < 5000; ++i) many.insert(i * 0x9E3779B97F4A7C15ull);
  for (std::uint64_t i = 0; i < 5000; ++i) many.insert(i * 0x9E3779B97F4A7C15ull);
  EXPECT_EQ(many.size(), 5000u);
}

// Runs the program once per case and compares exit code, standard output and standard error
// together. Bad options and unusable files give 2, a failed strict check 3, a failed clip
// generation 4. An empty input without --strict is no error: it reports zeros and gives 0.
TEST(MetadataLab, OptionsMessagesAndExitCodes) {
  ScratchFolder dir;
  const fs::path empty = dir.write("empty.hevc", "");
  const fs::path rpu = dir.write("rpu.bin", std::string("\x19\x08\x09", 3));
  const fs::path fifo = dir / "fifo";
  // Opening a FIFO for reading blocks while it has no writer, and /dev/zero never ends, so both
  // have to be refused up front or the run would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = (dir / "missing.hevc").string();
  const std::string no_units =
      "{\"schema\":\"metadata-lab-report-v1\",\"codec\":\"hevc\",\"input_bytes\":0,\"summary\":{\"nal_units\":0,"
      "\"parameter_sets\":0,\"sei_units\":0,\"random_access_units\":0,\"dolby_vision_rpu_units\":0},\"nal_units\":[]}\n";
  const std::string h264_no_units =
      "{\"schema\":\"metadata-lab-report-v1\",\"codec\":\"h264\",\"input_bytes\":0,\"summary\":{\"nal_units\":0,"
      "\"parameter_sets\":0,\"sei_units\":0,\"random_access_units\":0,\"dolby_vision_rpu_units\":0},\"nal_units\":[]}\n";
  const std::string strict_failed =
      "strict metadata-lab validation failed: expected NAL units, parameter set, and random-access unit\n";
  const std::string e = empty.string();
  struct Case {
    std::vector<std::string> args;
    Expected expected;
  };
  // Letter case counts for option names and for codec values: --INPUT and H264 are refused. An
  // option that needs a value but comes last is reported as incomplete.
  const std::vector<Case> cases = {
      {{"metadata-lab"}, {2, "", usage}},
      {{"metadata-lab", "--strict"}, {2, "", usage}},
      {{"metadata-lab", "--codec", "h264"}, {2, "", usage}},
      {{"metadata-lab", "--input"}, {2, "", "unknown or incomplete option: --input\n"}},
      {{"metadata-lab", "--input", e, "--bogus"}, {2, "", "unknown or incomplete option: --bogus\n"}},
      {{"metadata-lab", "--input", e, "--INPUT", e}, {2, "", "unknown or incomplete option: --INPUT\n"}},
      {{"metadata-lab", "--input", e, "--codec", "H264"}, {2, "", "unsupported codec\n"}},
      {{"metadata-lab", "--input", e, "--max-frames", "1x"},
       {2, "", "veltrane-cli: invalid request: --max-frames must be a complete in-range integer\n"}},
      {{"metadata-lab", "--input", missing}, {2, "", "cannot open input: " + missing + "\n"}},
      {{"metadata-lab", "--input", dir.path().string()}, {2, "", "cannot open input: " + dir.path().string() + "\n"}},
      {{"metadata-lab", "--input", fifo.string()}, {2, "", "cannot open input: " + fifo.string() + "\n"}},
      {{"metadata-lab", "--input", "/dev/zero"}, {2, "", "cannot open input: /dev/zero\n"}},
      {{"metadata-lab", "--container", "--input", fifo.string()}, {2, "", "cannot open input: " + fifo.string() + "\n"}},
      {{"metadata-lab", "--input", e, "--inject-rpu", rpu.string()},
       {2, "", "--inject-rpu requires --output <annex-b-file>\n"}},
      {{"metadata-lab", "--input", e, "--inject-rpu", missing, "--output", (dir / "x.hevc").string()},
       {2, "", "cannot open RPU: " + missing + "\n"}},
      {{"metadata-lab", "--input", e, "--inject-rpu", "/dev/zero", "--output", (dir / "x.hevc").string()},
       {2, "", "cannot open RPU: /dev/zero\n"}},
      // Repeated options: the last value counts; flags only switch on.
      {{"metadata-lab", "--input", missing, "--input", e}, {0, no_units, ""}},
      {{"metadata-lab", "--codec", "hevc", "--input", e, "--codec", "h264"}, {0, h264_no_units, ""}},
      {{"metadata-lab", "--strict", "--input", e, "--strict"}, {3, "", strict_failed}},
      {{"metadata-lab", "--strict", "--input", e, "--output", (dir / "strict.json").string()}, {3, "", strict_failed}},
  };
  for (const Case& c : cases) expect_run(c.args, c.expected);
  // Neither a refused injection nor a failed strict check may leave an output.
  EXPECT_FALSE(fs::exists(dir / "x.hevc"));
  EXPECT_FALSE(fs::exists(dir / "strict.json"));

  // --generate-mkv needs no input and looks at nothing else.
  const fs::path generated = dir / "generated.mkv";
  expect_run({"metadata-lab", "--input", missing, "--generate-mkv", generated.string(), "--strict"},
             {0, "generated " + generated.string() + "\n", ""});
  EXPECT_EQ(probe_decoded_frame_count(generated), 5);
  EXPECT_EQ(run_ffprobe({"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height,pix_fmt",
                         "-of", "csv=p=0", generated.string()}),
            "hevc,64,64,yuv420p10le\n");
  const fs::path unwritable = dir / "no-folder" / "g.mkv";
  const ProgramRun failed = run_cli({"metadata-lab", "--generate-mkv", unwritable.string()});
  EXPECT_EQ(failed.exit_code, 4);
  // rfind with position 0 is a prefix test; the number behind the minus sign is left open.
  EXPECT_EQ(failed.err.rfind("generate-mkv failed: -", 0), 0u) << failed.err;
}

// An output that names the input or the RPU file, by whatever path, or that is a folder, is
// refused with code 2 and leaves the folder as it was. Injecting into the input's own name is the
// exception, tested further down.
TEST(MetadataLab, ReportsNeverReplaceWhatTheyDescribe) {
  ScratchFolder dir;
  // The explicit length keeps the leading zeros; without it the string would be empty. Behind the
  // start code lies one unit of type 40 >> 1 = 32, a VPS.
  const fs::path input = dir.write("in.hevc", std::string("\0\0\1\x40\x01\x0c", 6));
  const fs::path rpu = dir.write("rpu.bin", std::string("\x19\x08", 2));
  const fs::path link = dir / "link.hevc";
  fs::create_hard_link(input, link);
  // This name is not created here. Where file names are case-sensitive it does not exist, so the
  // refusal has to come from comparing names without regard to letter case.
  const fs::path upper = dir / "IN.HEVC";
  const fs::path folder = dir / "folder";
  fs::create_directory(folder);
  const std::vector<std::vector<std::string>> refused = {
      {"metadata-lab", "--input", input.string(), "--output", link.string()},
      {"metadata-lab", "--input", input.string(), "--output", upper.string()},
      {"metadata-lab", "--container", "--input", input.string(), "--output", link.string()},
      {"metadata-lab", "--container", "--input", input.string(), "--inject-rpu", rpu.string(), "--output", rpu.string()},
      {"metadata-lab", "--input", input.string(), "--output", folder.string()},
      {"metadata-lab", "--input", input.string(), "--inject-rpu", rpu.string(), "--output", folder.string()},
  };
  // --output comes last in every row, because the expected message takes its path from
  // args.back().
  for (const auto& args : refused) expect_run(args, {2, "", "cannot write output: " + args.back() + "\n"});
  EXPECT_EQ(read_file(input), std::string("\0\0\1\x40\x01\x0c", 6));
  EXPECT_EQ(read_file(rpu), std::string("\x19\x08", 2));
  EXPECT_TRUE(fs::is_directory(folder) && fs::is_empty(folder));
  // The list would also show a temporary file left behind or a new IN.HEVC.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"folder", "in.hevc", "link.hevc", "rpu.bin"}));

  // A report replaces an earlier file whole.
  const fs::path report = dir.write("report.json", "old");
  const ProgramRun run = run_cli({"metadata-lab", "--input", input.string(), "--output", report.string()});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "");
  const JsonValue written = parse_json_or_throw(read_file(report));
  EXPECT_EQ(written["summary"]["nal_units"].integer(), 1);
  EXPECT_EQ(read_file(report).back(), '\n');
}

// Chains extraction and strict check: a 10-picture clip with a key picture every 5 has to come out
// with its parameter sets in the stream, since --strict wants NAL units, a parameter set and a
// random-access unit.
TEST(MetadataLab, ExtractedStreamPassesTheStrictCheck) {
  ScratchFolder dir;
  ClipOptions options;
  options.video = VideoCodec::hevc;
  options.frames = 10;
  options.gop = 5;
  make_test_clip(dir / "clip.mkv", options);
  const fs::path stream = dir / "clip.hevc";
  expect_run({"extract-hevc", "--input", (dir / "clip.mkv").string(), "--output", stream.string()},
             {0, "{\"schema\":\"hevc-extract-v1\",\"status\":\"PASSED\"}\n", ""});
  const ProgramRun run = run_cli({"metadata-lab", "--input", stream.string(), "--strict"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const JsonValue report = parse_json_or_throw(run.out);
  EXPECT_EQ(report["input_bytes"].integer(), static_cast<std::int64_t>(fs::file_size(stream)));
  EXPECT_EQ(report["summary"]["parameter_sets"].integer(), 3 * 2);  // VPS, SPS, PPS at each of the two key pictures
  EXPECT_EQ(report["summary"]["random_access_units"].integer(), 2);
  // Only a lower bound, as the number of SEIs is up to the encoder.
  EXPECT_GE(report["summary"]["sei_units"].integer(), 1);
}

// The result has to be 4 start-code bytes, the unit header 7C 01, the RPU file as it is and then
// the whole input, which puts 6 + 7 = 13 bytes in front. The RPU is not escaped again, so its 00
// 00 03 stays as given.
TEST(MetadataLab, InjectsAnRpuInFrontOfTheStream) {
  ScratchFolder dir;
  ClipOptions options;
  options.video = VideoCodec::hevc;
  options.frames = 3;
  make_test_clip(dir / "clip.hevc", options);
  const std::string input = read_file(dir / "clip.hevc");
  const std::string rpu_bytes("\x19\x08\x09\x00\x00\x03\x01", 7);
  const fs::path rpu = dir.write("rpu.bin", rpu_bytes);
  // Injection forces HEVC: with --codec h264 the bytes are the same and the report still says
  // hevc.
  for (const char* codec : {"hevc", "h264"}) {
    const fs::path output = dir.write(std::string("out-") + codec + ".hevc", "previous");
    const ProgramRun run = run_cli({"metadata-lab", "--codec", codec, "--input", (dir / "clip.hevc").string(),
                                    "--inject-rpu", rpu.string(), "--output", output.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(read_file(output), std::string("\0\0\0\1\x7C\x01", 6) + rpu_bytes + input) << codec;
    const JsonValue report = parse_json_or_throw(run.out);
    EXPECT_EQ(report["codec"].text, "hevc");
    EXPECT_EQ(report["nal_units"][0]["type"].integer(), 62);
    EXPECT_EQ(report["nal_units"][0]["dolby_vision_rpu"].boolean, true);
    EXPECT_EQ(report["input_bytes"].integer(), static_cast<std::int64_t>(6 + rpu_bytes.size() + input.size()));
  }
  // The output may name its own input: it is replaced only once complete.
  const fs::path same = dir.write("same.hevc", input);
  const ProgramRun run =
      run_cli({"metadata-lab", "--input", same.string(), "--inject-rpu", rpu.string(), "--output", same.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(read_file(same), std::string("\0\0\0\1\x7C\x01", 6) + rpu_bytes + input);
  // The exact list also shows that no temporary file stays beside the outputs.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"clip.hevc", "out-h264.hevc", "out-hevc.hevc", "rpu.bin", "same.hevc"}));

  // Muxed as it is, the RPU rides in the first picture's packet.
  const fs::path muxed = dir / "muxed.mkv";
  ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-v", "error", "-f", "hevc", "-i", same.string(), "-c", "copy",
                         muxed.string()})
                .exit_code,
            0);
  EXPECT_EQ(container_report(muxed)["packet_rpu_nals"].integer(), 1);
}

// Takes the inventory of a generated Main 10 clip in full, then with a decode limit, then of an
// audio file and at last of a text file. container_report demands exit code 0, so the text file
// goes through expect_run instead.
TEST(MetadataLab, ContainerInventory) {
  ScratchFolder dir;
  const fs::path main10 = dir / "main10.mkv";
  ASSERT_EQ(veltrane::cli::write_main10_test_mkv(main10.string(), 64, 64, 5, false), 0);
  const JsonValue report = container_report(main10);
  // The keys are compared as a list, so the order of the members is part of the format as well as
  // their names.
  EXPECT_EQ(report.keys(),
            (std::vector<std::string>{"schema", "format", "streams", "packets", "packet_side_data", "packet_sei_nals",
                                      "packet_sei_variants", "packet_rpu_nals", "decode_limit", "decoded_frames",
                                      "frame_side_data", "decoded_width", "decoded_height", "decoded_pix_fmt",
                                      "decoded_is_10bit", "main10_encoder_found", "main10_encoder_open_error",
                                      "main10_encoder_available", "encoded_test_frames", "encoded_test_packets",
                                      "hdr10_metadata_frames", "hdr10plus_metadata_frames", "hdr10plus_t35_bytes",
                                      "hdr10plus_sei_bytes", "stream_details"}));
  EXPECT_EQ(report["schema"].text, "metadata-lab-container-v1");
  EXPECT_EQ(report["format"].text, "matroska,webm");
  EXPECT_EQ(report["streams"].integer(), 1);
  EXPECT_EQ(report["packets"].integer(), 5);
  // Each picture has at least one HDR10+ SEI with levels of its own; the encoder may add other
  // SEIs, hence the lower bounds.
  EXPECT_GE(report["packet_sei_nals"].integer(), 5);
  EXPECT_GE(report["packet_sei_variants"].integer(), 5);
  EXPECT_EQ(report["packet_rpu_nals"].integer(), 0);
  // Without --max-frames the limit reads 0, which means none: all five pictures are decoded.
  EXPECT_EQ(report["decode_limit"].integer(), 0);
  EXPECT_EQ(report["decoded_frames"].integer(), 5);
  EXPECT_GE(report["frame_side_data"].integer(), 5);
  EXPECT_EQ(report["decoded_width"].integer(), 64);
  EXPECT_EQ(report["decoded_height"].integer(), 64);
  // The report holds FFmpeg's enum values as numbers, so they are compared with the enumerators of
  // the headers in use.
  EXPECT_EQ(report["decoded_pix_fmt"].integer(), AV_PIX_FMT_YUV420P10LE);
  EXPECT_TRUE(report["decoded_is_10bit"].boolean);
  // The encoder probe, its HDR10+ sizes from the fixed metadata of one 64x64 window.
  AVDynamicHDRPlus* metadata = av_dynamic_hdr_plus_alloc(nullptr);
  // From here to the call of hdr_plus_to_t35 the probe's metadata is rebuilt, so that the expected
  // sizes are computed and not written down as numbers. The coded size depends on the parts that
  // are switched on, such as the percentile, tone mapping and the saturation weight, so these have
  // to match the probe's.
  ASSERT_NE(metadata, nullptr);
  metadata->itu_t_t35_country_code = 0xB5;
  metadata->num_windows = 1;
  // A reference into metadata, valid only until av_free below.
  AVHDRPlusColorTransformParams& w = metadata->params[0];
  w.window_lower_right_corner_x = w.window_lower_right_corner_y = AVRational{1, 1};
  w.window_upper_left_corner_x = w.window_upper_left_corner_y = AVRational{0, 1};
  w.center_of_ellipse_x = w.center_of_ellipse_y = 32;
  w.semimajor_axis_internal_ellipse = w.semimajor_axis_external_ellipse = w.semiminor_axis_external_ellipse = 1;
  w.maxscl[0] = w.maxscl[1] = w.maxscl[2] = w.average_maxrgb = AVRational{1, 1};
  w.num_distribution_maxrgb_percentiles = 1;
  w.distribution_maxrgb[0] = {50, AVRational{1, 1}};
  w.fraction_bright_pixels = AVRational{1, 1};
  w.tone_mapping_flag = 1;
  w.knee_point_x = w.knee_point_y = AVRational{1, 2};
  w.color_saturation_mapping_flag = 1;
  w.color_saturation_weight = AVRational{1, 1};
  metadata->targeted_system_display_maximum_luminance = AVRational{1000, 1};
  // Has to run before av_free, as it reads the struct; afterwards only the payload is used.
  const auto payload = veltrane::media::ffmpeg::hdr_plus_to_t35(*metadata);
  av_free(metadata);
  ASSERT_TRUE(payload);
  EXPECT_TRUE(report["main10_encoder_found"].boolean);
  EXPECT_EQ(report["main10_encoder_open_error"].integer(), 0);
  EXPECT_TRUE(report["main10_encoder_available"].boolean);
  EXPECT_EQ(report["encoded_test_frames"].integer(), 5);
  EXPECT_GE(report["encoded_test_packets"].integer(), 5);
  EXPECT_EQ(report["hdr10_metadata_frames"].integer(), 5);
  EXPECT_EQ(report["hdr10plus_metadata_frames"].integer(), 5);
  EXPECT_EQ(report["hdr10plus_t35_bytes"].integer(), static_cast<std::int64_t>(payload->size()));
  // The unit adds its NAL header and the SEI type and size bytes to the payload, and escape bytes
  // where needed, so its size is measured on a unit built from the same payload.
  EXPECT_EQ(report["hdr10plus_sei_bytes"].integer(),
            static_cast<std::int64_t>(veltrane::media::boundary::make_hevc_prefix_sei_t35(*payload).size()));
  // The stream, as ffprobe sees it.
  const JsonValue probed = parse_json_or_throw(run_ffprobe({"-v", "error", "-show_streams", "-of", "json", main10.string()}));
  const JsonValue& stream = report["stream_details"][0];
  EXPECT_EQ(report["stream_details"].items.size(), 1u);
  EXPECT_EQ(stream.keys(), (std::vector<std::string>{"index", "codec_type", "codec_id", "width", "height", "bit_depth",
                                                     "color_primaries", "color_trc", "color_space", "codec_side_data"}));
  EXPECT_EQ(stream["codec_id"].integer(), AV_CODEC_ID_HEVC);
  EXPECT_EQ(stream["width"].integer(), 64);
  EXPECT_EQ(stream["color_primaries"].integer(), AVCOL_PRI_BT2020);
  EXPECT_EQ(stream["color_trc"].integer(), AVCOL_TRC_SMPTE2084);
  EXPECT_EQ(stream["color_space"].integer(), AVCOL_SPC_BT2020_NCL);
  const JsonValue& probed_stream = probed["streams"][0];
  // ffprobe leaves the list out when a stream has no side data, which counts as 0 here.
  EXPECT_EQ(stream["codec_side_data"].integer(),
            probed_stream.has("side_data_list") ? static_cast<std::int64_t>(probed_stream["side_data_list"].items.size())
                                                : 0);

  // A decode limit stops decoding early; the packets are still all counted.
  const JsonValue limited = container_report(main10, {"--max-frames", "1"});
  EXPECT_EQ(limited["decode_limit"].integer(), 1);
  // The exact number is left open: at least one picture, but fewer than the five of a full decode.
  EXPECT_GE(limited["decoded_frames"].integer(), 1);
  EXPECT_LT(limited["decoded_frames"].integer(), 5);
  EXPECT_EQ(limited["packets"].integer(), 5);

  // Audio only: packets counted, nothing decoded.
  ClipOptions audio;
  audio.video = VideoCodec::none;
  audio.audio = {AudioTrack{}};
  make_test_clip(dir / "audio.m4a", audio);
  const JsonValue sound = container_report(dir / "audio.m4a");
  EXPECT_EQ(sound["packets"].integer(), static_cast<std::int64_t>(probe_streams(dir / "audio.m4a")[0].packets));
  EXPECT_EQ(sound["decoded_frames"].integer(), 0);
  // -1 is AV_PIX_FMT_NONE, the value when no picture has been decoded.
  EXPECT_EQ(sound["decoded_pix_fmt"].integer(), -1);
  EXPECT_FALSE(sound["decoded_is_10bit"].boolean);
  EXPECT_EQ(sound["packet_sei_nals"].integer(), 0);

  // What FFmpeg cannot open: the error member and exit 4, also into a file.
  const fs::path text = dir.write("notes.txt", "plain words, no media\n");
  expect_run({"metadata-lab", "--container", "--input", text.string()},
             {4, "{\"error\":\"avformat_open_input failed\"}\n", ""});
  const fs::path report_file = dir / "error.json";
  // With --output the error goes into the file and standard output stays empty, but the exit code
  // is still 4.
  expect_run({"metadata-lab", "--container", "--input", text.string(), "--output", report_file.string()}, {4, "", ""});
  EXPECT_EQ(read_file(report_file), "{\"error\":\"avformat_open_input failed\"}\n");
}

// The three containers cover both packet forms: Matroska and MP4 store units behind lengths,
// MPEG-TS stores them with start codes. Each extraction has to equal ffmpeg's byte for byte,
// including the places where parameter sets are put in.
TEST(ExtractHevc, MatchesFfmpegsAnnexBExtraction) {
  ScratchFolder dir;
  ClipOptions options;
  options.video = VideoCodec::hevc;
  options.frames = 12;
  options.gop = 6;
  // B-pictures make decoding order differ from display order, and the stream has to stay in
  // decoding order.
  options.b_frames = 2;
  for (const char* name : {"clip.mkv", "clip.mp4", "clip.ts"}) {
    const fs::path source = dir / name;
    make_test_clip(source, options);
    const fs::path ours = dir / (std::string(name) + ".ours.hevc");
    expect_run({"extract-hevc", "--input", source.string(), "--output", ours.string()},
               {0, "{\"schema\":\"hevc-extract-v1\",\"status\":\"PASSED\"}\n", ""});
    EXPECT_EQ(read_file(ours), read_file(ffmpeg_annex_b(source, dir / (std::string(name) + ".ffmpeg.hevc")))) << name;
  }
  // Of two HEVC streams, the first.
  ClipOptions wide = options;
  wide.width = 96;
  make_test_clip(dir / "wide.mkv", wide);
  const fs::path two = dir / "two.mkv";
  // The 96-wide stream is mapped first, so it is the one expected; its reference is taken from
  // wide.mkv alone.
  ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", (dir / "wide.mkv").string(), "-i",
                         (dir / "clip.mkv").string(), "-map", "0:v", "-map", "1:v", "-c", "copy", two.string()})
                .exit_code,
            0);
  const fs::path first = dir / "two.hevc";
  EXPECT_EQ(run_cli({"extract-hevc", "--input", two.string(), "--output", first.string()}).exit_code, 0);
  EXPECT_EQ(read_file(first), read_file(ffmpeg_annex_b(dir / "wide.mkv", dir / "wide.hevc")));
}

// The refused runs all give the same line and exit code 5, so the test leans on the folder: no new
// entry, the earlier output unchanged and the input unchanged.
TEST(ExtractHevc, FailuresLeaveTheDestinationAsItWas) {
  ScratchFolder dir;
  ClipOptions options;
  options.video = VideoCodec::hevc;
  options.frames = 4;
  make_test_clip(dir / "clip.mkv", options);
  options.video = VideoCodec::h264;
  make_test_clip(dir / "h264.mkv", options);
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Kept to show that an output naming the input did not cut it down.
  const std::string clip_bytes = read_file(dir / "clip.mkv");
  fs::create_hard_link(dir / "clip.mkv", dir / "link.mkv");
  const fs::path existing = dir.write("existing.hevc", "keep me");
  fs::create_directory(dir / "folder");
  struct Case {
    fs::path input;
    fs::path output;
  };
  const Case cases[] = {
      {dir / "h264.mkv", existing},            // no HEVC stream
      {dir / "missing.mkv", existing},         // no input
      {fifo, existing},                        // not a regular file: refused, never blocks
      {dir / "clip.mkv", dir / "link.mkv"},    // the input through a hard link
      {dir / "clip.mkv", dir / "CLIP.MKV"},    // the input in another letter case
      {dir / "clip.mkv", dir / "no-folder" / "out.hevc"},
      {dir / "clip.mkv", dir / "folder"},
  };
  // Taken after the inputs are made and before the first run, so that a leftover file shows.
  const std::vector<std::string> before = dir.entries();
  for (const Case& c : cases) {
    expect_run({"extract-hevc", "--input", c.input.string(), "--output", c.output.string()},
               {5, "{\"schema\":\"hevc-extract-v1\",\"status\":\"FAILED\"}\n", ""});
  }
  // A read that fails before the end is no complete stream.
  int reads = 0;
  // Reads 1 to 3 pass and the fourth fails, which ends the input part-way. The hook belongs to
  // this process, so the extraction is called directly and not through run_cli.
  veltrane::media::ffmpeg::set_input_read_hook([&](const fs::path&) { return ++reads > 3; });
  const bool cut_off = veltrane::cli::extract_hevc_annex_b((dir / "clip.mkv").string(), existing.string()).published;
  // Cleared at once: the hook refers to the local reads and would otherwise outlive it in later
  // tests.
  veltrane::media::ffmpeg::set_input_read_hook({});
  EXPECT_FALSE(cut_off);
  // Shows that the failure came from the hook and not from a refusal before the reads.
  EXPECT_GT(reads, 3);
  EXPECT_EQ(dir.entries(), before);
  EXPECT_EQ(read_file(existing), "keep me");
  EXPECT_EQ(read_file(dir / "clip.mkv"), clip_bytes);
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
  // A success replaces the earlier file whole.
  EXPECT_EQ(run_cli({"extract-hevc", "--input", (dir / "clip.mkv").string(), "--output", existing.string()}).exit_code,
            0);
  EXPECT_EQ(read_file(existing), read_file(ffmpeg_annex_b(dir / "clip.mkv", dir / "reference.hevc")));
}
