#include "cli/hevc_extract.h"

#include <optional>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "core/paths.h"
#include "media/copy/source_guard.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "platform/files.h"

namespace veltrane::cli {

namespace {

// Writes every packet the filter has ready; false when a write failed.
bool write_filtered(AVBSFContext* filter, AVPacket* filtered, platform::WorkFile& work) {
  while (av_bsf_receive_packet(filter, filtered) >= 0) {
    const bool written = work.write(std::string_view(reinterpret_cast<const char*>(filtered->data),
                                                     static_cast<std::size_t>(filtered->size)));
    av_packet_unref(filtered);
    if (!written) return false;
  }
  return true;
}

}  // namespace

namespace {

bool extract_held_hevc(const media::copy::SourceGuard& held, const std::string& output_path) {
  media::ffmpeg::PacketHandle packet(av_packet_alloc());
  media::ffmpeg::PacketHandle filtered(av_packet_alloc());
  if (!packet || !filtered) return false;

  media::ffmpeg::FormatInputHandle input;
  if (media::ffmpeg::open_local_input(input, held.session().read_path) < 0) return false;
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return false;
  const AVStream* stream = nullptr;
  for (unsigned i = 0; i < input->nb_streams && stream == nullptr; ++i) {
    if (input->streams[i]->codecpar->codec_id == AV_CODEC_ID_HEVC) stream = input->streams[i];
  }
  if (stream == nullptr) return false;

  const AVBitStreamFilter* kind = av_bsf_get_by_name("hevc_mp4toannexb");
  if (kind == nullptr) return false;
  AVBSFContext* raw_filter = nullptr;
  if (av_bsf_alloc(kind, &raw_filter) < 0) return false;
  media::ffmpeg::BsfHandle filter(raw_filter);
  if (avcodec_parameters_copy(filter->par_in, stream->codecpar) < 0) return false;
  filter->time_base_in = stream->time_base;
  if (av_bsf_init(filter.get()) < 0) return false;

  std::optional<platform::WorkFile> work =
      platform::WorkFile::create(platform::unique_sibling(output_path, "veltrane-work"));
  if (!work) return false;
  int read = 0;
  while ((read = media::ffmpeg::read_packet(input.get(), packet.get())) >= 0) {
    const bool ours = packet->stream_index == stream->index;
    // A packet the filter refuses is skipped; the stream goes on.
    if (ours && av_bsf_send_packet(filter.get(), packet.get()) >= 0 &&
        !write_filtered(filter.get(), filtered.get(), *work)) {
      return false;
    }
    av_packet_unref(packet.get());
  }
  // A read error short of the end would publish a cut-off stream as whole.
  if (read != AVERROR_EOF) return false;
  if (av_bsf_send_packet(filter.get(), nullptr) < 0 || !write_filtered(filter.get(), filtered.get(), *work)) {
    return false;
  }
  return held.unchanged() && work->publish_replacing(output_path);
}

}  // namespace

HevcExtraction extract_hevc_annex_b(const std::string& input_path, const std::string& output_path) {
  // Publishing over the input would replace the very stream being extracted.
  if (core::same_file_path(input_path, output_path)) return {};
  if (!platform::is_replaceable_destination(output_path)) return {};
  const media::copy::SourceGuard held(input_path);
  if (extract_held_hevc(held, output_path)) return {true, {}};
  if (!held.unchanged()) return {false, held.change_reason()};
  return {};
}

}  // namespace veltrane::cli
