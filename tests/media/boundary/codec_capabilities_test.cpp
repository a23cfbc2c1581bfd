#include "media/boundary/codec_capabilities.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "tests/support/test_process.h"

namespace {

using veltrane::media::boundary::codec_capabilities_report;

// This build's FFmpeg has every boundary encoder and the preferred decoders.
constexpr const char* complete_report =
    R"({"schema":"codec-capabilities-v1","capabilities":[)"
    R"({"name":"hevc-main-8","decoder":"hevc","encoder":"libx265","pixel_format":"yuv420p","encoder_open_result":0,"available":true},)"
    R"({"name":"hevc-main10","decoder":"hevc","encoder":"libx265","pixel_format":"yuv420p10le","encoder_open_result":0,"available":true},)"
    R"({"name":"av1-main-8","decoder":"libdav1d","encoder":"libaom-av1","pixel_format":"yuv420p","encoder_open_result":0,"available":true},)"
    R"({"name":"av1-main10","decoder":"libdav1d","encoder":"libaom-av1","pixel_format":"yuv420p10le","encoder_open_result":0,"available":true},)"
    R"({"name":"vp9-profile0","decoder":"libvpx-vp9","encoder":"libvpx-vp9","pixel_format":"yuv420p","encoder_open_result":0,"available":true},)"
    R"({"name":"vp9-profile2","decoder":"libvpx-vp9","encoder":"libvpx-vp9","pixel_format":"yuv420p10le","encoder_open_result":0,"available":true})"
    R"(],"status":"PASSED"})";

// True when the ffmpeg program lists `name` as a codec of the given kind
// ("-encoders" or "-decoders"): the name stands as the second word of a line.
bool ffmpeg_lists(const std::string& kind, const std::string& name) {
  const auto run = veltrane::test::run_program({"ffmpeg", "-hide_banner", kind});
  return run.exit_code == 0 && run.out.find(" " + name + " ") != std::string::npos;
}

TEST(CodecCapabilitiesReport, EveryKindOpensOnThisBuild) {
  std::string report;
  const auto captured = veltrane::test::capture_output([&] { report = codec_capabilities_report(); });
  EXPECT_EQ(report, complete_report);
  // libx265 talks while it opens; all of it goes to standard error, none to
  // standard output, where the command-line tool prints the report.
  EXPECT_EQ(captured.out, "");
  EXPECT_NE(captured.err.find("x265 [info]"), std::string::npos);

  // The ffmpeg program of the same installation lists the same codecs.
  for (const char* encoder : {"libx265", "libaom-av1", "libvpx-vp9"}) {
    EXPECT_TRUE(ffmpeg_lists("-encoders", encoder)) << encoder;
  }
  for (const char* decoder : {"hevc", "libdav1d", "libvpx-vp9"}) {
    EXPECT_TRUE(ffmpeg_lists("-decoders", decoder)) << decoder;
  }
}

TEST(CodecCapabilitiesReport, MissingOrRefusingEncoderMakesRowsUnavailable) {
  struct Case {
    const char* name;
    const char* encoder;      // the boundary encoder looked up
    const char* replacement;  // what the lookup gives instead (null: none)
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"no libvpx-vp9", "libvpx-vp9", nullptr,
       {R"({"name":"vp9-profile0","decoder":"libvpx-vp9","encoder":"","pixel_format":"yuv420p","encoder_open_result":-1129203192,"available":false})",
        R"({"name":"vp9-profile2","decoder":"libvpx-vp9","encoder":"","pixel_format":"yuv420p10le","encoder_open_result":-1129203192,"available":false})"}},
      // An 8-bit-only encoder in libx265's place opens for Main and refuses Main 10.
      {"hevc encoder without 10 bits", "libx265", "mpeg4",
       {R"({"name":"hevc-main-8","decoder":"hevc","encoder":"mpeg4","pixel_format":"yuv420p","encoder_open_result":0,"available":true})",
        R"("name":"hevc-main10","decoder":"hevc","encoder":"mpeg4","pixel_format":"yuv420p10le","encoder_open_result":-)"}},
  };
  for (const Case& c : cases) {
    const std::string report = codec_capabilities_report([&](const char* name) {
      if (std::strcmp(name, c.encoder) != 0) return avcodec_find_encoder_by_name(name);
      return c.replacement != nullptr ? avcodec_find_encoder_by_name(c.replacement) : nullptr;
    });
    for (const std::string& row : c.rows) EXPECT_NE(report.find(row), std::string::npos) << c.name << "\n" << report;
    EXPECT_NE(report.find(R"("available":false})"), std::string::npos) << c.name;
    EXPECT_TRUE(report.ends_with(R"(],"status":"FAILED"})")) << c.name;
    // Rows of the other encoders stay as on the complete build.
    const std::string untouched = std::strcmp(c.encoder, "libx265") == 0
                                      ? R"({"name":"av1-main-8","decoder":"libdav1d","encoder":"libaom-av1")"
                                      : R"({"name":"hevc-main10","decoder":"hevc","encoder":"libx265","pixel_format":"yuv420p10le","encoder_open_result":0,"available":true})";
    EXPECT_NE(report.find(untouched), std::string::npos) << c.name;
  }
}

}  // namespace
