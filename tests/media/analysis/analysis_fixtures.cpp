/*
 * Builds media inputs for tests, by remuxing an existing file through libavformat, by running the
 * ffmpeg program, or by writing bytes and a named pipe directly. The remux copies packets without
 * decoding and lets the caller edit each output stream before the header fixes its description.
 * Failures surface as exceptions that name the helper and usually the step, so a test does not go
 * on with a half-made input.
 */
#include "tests/media/analysis/analysis_fixtures.h"

#include <sys/stat.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/foundation/ffmpeg_handles.h"
#include "media/foundation/local_file.h"
#include "tests/support/test_process.h"

namespace veltrane::test {
namespace {

// FFmpeg reports errors as negative numbers, so zero and positive results pass.
void check(int status, const char* step) {
  if (status < 0) throw std::runtime_error(std::string("copy_with_stream_changes: ") + step);
}

// Closes the file before freeing the context, because avformat_free_context leaves pb open. It
// also runs when a check throws halfway.
struct OutputContext {
  AVFormatContext* context = nullptr;
  ~OutputContext() {
    if (context != nullptr && context->pb != nullptr) avio_closep(&context->pb);
    avformat_free_context(context);
  }
};

}  // namespace

void copy_with_stream_changes(const std::filesystem::path& source, const std::filesystem::path& output,
                              const std::function<void(AVStream& output_stream)>& adjust) {
  media::ffmpeg::FormatInputHandle input;
  check(media::ffmpeg::open_local_input(input, source), "open");
  check(avformat_find_stream_info(input.get(), nullptr), "stream info");

  OutputContext out;
  check(avformat_alloc_output_context2(&out.context, nullptr, nullptr, output.c_str()), "output context");
  // The MP4 muxer writes a Dolby Vision configuration box only at this level.
  out.context->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* stream = avformat_new_stream(out.context, nullptr);
    if (stream == nullptr) check(AVERROR(ENOMEM), "stream");
    check(avcodec_parameters_copy(stream->codecpar, input->streams[i]->codecpar), "parameters");
    // A tag from the source container may not suit the output, and zero lets the muxer choose.
    // Since adjust runs later, it can still set one.
    stream->codecpar->codec_tag = 0;
    stream->time_base = input->streams[i]->time_base;
    adjust(*stream);
  }
  check(media::ffmpeg::open_local_output(out.context, output), "output file");
  check(avformat_write_header(out.context, nullptr), "header");
  media::ffmpeg::PacketHandle packet(av_packet_alloc());
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    const AVStream* from = input->streams[packet->stream_index];
    // The muxer may replace the requested time base while writing the header, so the output
    // stream's is read here. Output stream i was made from input stream i, so one index serves
    // both.
    av_packet_rescale_ts(packet.get(), from->time_base, out.context->streams[packet->stream_index]->time_base);
    // This call takes over the packet's data and leaves it blank, ready for the next read.
    check(av_interleaved_write_frame(out.context, packet.get()), "packet");
  }
  check(av_write_trailer(out.context), "trailer");
}

void make_tagged_pcm_clip(const std::filesystem::path& output) {
  std::vector<std::string> command = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=0.2"};
  for (int i = 0; i < 6; ++i) command.insert(command.end(), {"-map", "0"});
  // The later, narrower option wins for stream 4, so it is 16-bit and the other five are 24-bit.
  // Stream 3 gets no origin tag below.
  command.insert(command.end(), {"-c:a", "pcm_s24le", "-c:a:4", "pcm_s16le"});
  const char* key = "VELTRANE_BITSTREAM_AUDIO_ORIGIN=";
  for (const auto& [stream, value] : std::vector<std::pair<std::string, std::string>>{
           {"0", "dolby_e"}, {"1", "s302m"}, {"2", "Dolby_E"}, {"4", "s302m"}, {"5", "other"}}) {
    command.insert(command.end(), {"-metadata:s:a:" + stream, key + value});
  }
  command.push_back(output.string());
  const ProgramRun run = run_program(command);
  if (run.exit_code != 0) throw std::runtime_error("make_tagged_pcm_clip: " + run.err);
}

void make_streamless_file(const std::filesystem::path& output) {
  // An FFmpeg metadata file opens as a container without streams. Its one chapter runs 500 ticks
  // of 1/1000, half a second.
  const std::string text =
      ";FFMETADATA1\ntitle=no streams\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=only\n";
  write_file_bytes(output, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::filesystem::path make_fifo(const ScratchFolder& folder, const std::string& name) {
  const std::filesystem::path path = folder / name;
  if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("make_fifo: " + path.string());
  return path;
}

}  // namespace veltrane::test
