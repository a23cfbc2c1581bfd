/*
 * Builds deliberately odd media files for the copy tests, damages files in place and reads numbers
 * out of reports. The rate change goes through the shared packet-rewriting copy, while the late
 * cue is muxed directly with FFmpeg so that the packet order is under control. A fixture step that
 * fails here throws, which ends the test before it judges a half-made file.
 */
#include "tests/media/copy/copy_test_support.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "tests/support/media_copy.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace veltrane::test {

// The quotes in the pattern keep "packets" from matching inside "selected_packets". Parsing stops
// at the first character after the digits; a value that is not a number makes stoll throw.
std::int64_t report_number(const std::string& report, const std::string& key) {
  const std::string pattern = "\"" + key + "\":";
  const std::size_t at = report.find(pattern);
  if (at == std::string::npos) return -1;
  return std::stoll(report.substr(at + pattern.size()));
}

void write_adts_rate_change(const std::filesystem::path& clip, const std::filesystem::path& output) {
  MediaCopyChanges changes;
  changes.packet = [](int stream, std::size_t index, std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    // An AAC frame holds 1024 samples and 2200 ms at 48 samples each is 105600, so the change
    // starts at packet 104 (106496 samples). The size test guards the third byte.
    if (stream == 1 && index * 1024 >= 2200U * 48 && out.size() > 2) {
      // Clears only the four index bits and keeps the profile and channel bits beside them: 0x4C,
      // index 3, becomes 0x50.
      out[2] = static_cast<std::uint8_t>((out[2] & ~0x3C) | (4 << 2));  // sampling_frequency_index 4
    }
    return out;
  };
  copy_media_file(clip, output, changes);
}

namespace {

void require(bool condition, const char* step) {
  if (!condition) throw std::runtime_error(std::string("late cue fixture: ") + step);
}

std::int64_t at_seconds(double seconds, AVRational time_base) {
  // Adding 0.5 before the cast rounds to the nearest millisecond, which holds for times of zero or
  // more.
  return av_rescale_q(static_cast<std::int64_t>(seconds * 1000.0 + 0.5), {1, 1000}, time_base);
}

}  // namespace

void write_late_cue(const std::filesystem::path& video, const std::filesystem::path& path, const LateCue& cue) {
  AVFormatContext* input = nullptr;
  require(avformat_open_input(&input, video.c_str(), nullptr, nullptr) == 0, "open");
  require(avformat_find_stream_info(input, nullptr) >= 0, "probe");
  AVFormatContext* output = nullptr;
  require(avformat_alloc_output_context2(&output, nullptr, "matroska", path.c_str()) >= 0, "muxer");
  AVStream* picture = avformat_new_stream(output, nullptr);
  require(avcodec_parameters_copy(picture->codecpar, input->streams[0]->codecpar) >= 0, "video stream");
  AVStream* text = avformat_new_stream(output, nullptr);
  text->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
  text->codecpar->codec_id = cue.bitmap ? AV_CODEC_ID_DVD_SUBTITLE : AV_CODEC_ID_SUBRIP;
  require(avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0, "file");
  // The muxer may change the streams' time bases here, so the conversions below read them only
  // afterwards.
  require(avformat_write_header(output, nullptr) >= 0, "header");
  const AVRational source_base = input->streams[0]->time_base;
  const std::int64_t offset = at_seconds(cue.video_offset_s, source_base);
  AVPacket* packet = av_packet_alloc();
  bool cue_written = false;
  while (av_read_frame(input, packet) >= 0) {
    // Judged on the shifted time, before the packet is rewritten. By default a picture must lie
    // past 37 s after a 5 s shift, so past 32 s in the clip.
    const bool past = packet->pts != AV_NOPTS_VALUE &&
                      av_compare_ts(packet->pts + offset, source_base, at_seconds(cue.after_picture_s, {1, 1000}),
                                    {1, 1000}) > 0;
    for (std::int64_t* value : {&packet->pts, &packet->dts}) {
      if (*value != AV_NOPTS_VALUE) *value = av_rescale_q(*value + offset, source_base, picture->time_base);
    }
    packet->duration = av_rescale_q(packet->duration, source_base, picture->time_base);
    // Packets are not filtered by stream, so the input should carry video alone.
    packet->stream_index = 0;
    require(av_write_frame(output, packet) >= 0, "picture");
    av_packet_unref(packet);
    if (past && !cue_written) {
      AVPacket* written = av_packet_alloc();
      require(av_new_packet(written, 5) >= 0, "cue packet");
      std::memcpy(written->data, "early", 5);
      written->pts = written->dts = at_seconds(cue.start_s, text->time_base);
      written->duration = at_seconds(cue.duration_s, text->time_base);
      written->stream_index = 1;
      // av_write_frame keeps the order of the calls; the interleaving variant would sort the cue
      // back by time and undo the fixture.
      require(av_write_frame(output, written) >= 0, "cue");
      av_packet_free(&written);
      cue_written = true;
    }
  }
  av_packet_free(&packet);
  require(cue_written, "no picture after the cue's place");
  require(av_write_trailer(output) >= 0, "trailer");
  avio_closep(&output->pb);
  avformat_free_context(output);
  avformat_close_input(&input);
}

void flip_byte(const std::filesystem::path& path, std::uint64_t offset) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  char byte = 0;
  file.read(&byte, 1);
  byte = static_cast<char>(~byte);
  // A file stream needs a seek between reading and writing, and the read has moved the position
  // on. An offset past the end fails the read, and the check below throws.
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(&byte, 1);
  if (!file) throw std::runtime_error("cannot change a byte of " + path.string());
}

}  // namespace veltrane::test
