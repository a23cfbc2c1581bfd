/*
 * Gives each owning handle its release step, run when a unique pointer lets go of its object.
 * FilterInOutList does the same for a list whose head FFmpeg may replace, so it allocates in its
 * constructor and frees in its destructor.
 */
#include "media/foundation/ffmpeg/ffmpeg_handles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace veltrane::media::ffmpeg {

// The release functions take the address of a pointer and null it; the local
// copy keeps the unique pointer's own storage out of their reach.

void FormatInputDeleter::operator()(AVFormatContext* context) const {
  // A unique pointer skips its deleter when empty, so this guard matters only for a direct call.
  if (context == nullptr) return;
  // Also closes the I/O context FFmpeg opened for the input; one supplied by the caller stays the
  // caller's to free.
  avformat_close_input(&context);
}

void CodecContextDeleter::operator()(AVCodecContext* context) const {
  if (context == nullptr) return;
  avcodec_free_context(&context);
}

// Takes the pointer by value and accepts null, so neither guard nor address is needed.
void SwsDeleter::operator()(SwsContext* context) const { sws_freeContext(context); }

void FrameDeleter::operator()(AVFrame* frame) const {
  if (frame == nullptr) return;
  av_frame_free(&frame);
}

void PacketDeleter::operator()(AVPacket* packet) const {
  if (packet == nullptr) return;
  av_packet_free(&packet);
}

void SwrDeleter::operator()(SwrContext* context) const {
  if (context == nullptr) return;
  swr_free(&context);
}

void BsfDeleter::operator()(AVBSFContext* context) const {
  if (context == nullptr) return;
  av_bsf_free(&context);
}

void FilterGraphDeleter::operator()(AVFilterGraph* graph) const {
  if (graph == nullptr) return;
  avfilter_graph_free(&graph);
}

// Drops one reference; the buffer itself goes with the last one.
void BufferRefDeleter::operator()(AVBufferRef* buffer) const {
  if (buffer == nullptr) return;
  av_buffer_unref(&buffer);
}

void AudioFifoDeleter::operator()(AVAudioFifo* fifo) const { av_audio_fifo_free(fifo); }

void CodecParametersDeleter::operator()(AVCodecParameters* parameters) const { avcodec_parameters_free(&parameters); }

FilterInOutList::FilterInOutList() : list(avfilter_inout_alloc()) {}

// Frees the whole chain from the current head; an empty list is fine.
FilterInOutList::~FilterInOutList() { avfilter_inout_free(&list); }

}  // namespace veltrane::media::ffmpeg
