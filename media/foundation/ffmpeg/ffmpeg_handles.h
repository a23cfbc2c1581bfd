#pragma once
// Move-only owning handles for FFmpeg objects: each object is released by its
// library's own free function on every exit path, exceptions included.

#include <memory>

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;
struct SwsContext;
struct AVBSFContext;
struct AVFilterGraph;
struct AVFilterInOut;
struct AVBufferRef;
struct AVAudioFifo;
struct AVCodecParameters;

namespace veltrane::media::ffmpeg {

// An AVFormatContext opened for input (avformat_close_input).
struct FormatInputDeleter {
  void operator()(AVFormatContext* context) const;
};

struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const;
};

struct FrameDeleter {
  void operator()(AVFrame* frame) const;
};

struct PacketDeleter {
  void operator()(AVPacket* packet) const;
};

struct SwrDeleter {
  void operator()(SwrContext* context) const;
};

struct SwsDeleter {
  void operator()(SwsContext* context) const;
};

struct BsfDeleter {
  void operator()(AVBSFContext* context) const;
};

struct FilterGraphDeleter {
  void operator()(AVFilterGraph* graph) const;
};

// A reference to a reference-counted FFmpeg buffer (hardware device and
// frames contexts among them): av_buffer_unref.
struct BufferRefDeleter {
  void operator()(AVBufferRef* buffer) const;
};

// An audio sample FIFO (av_audio_fifo_free).
struct AudioFifoDeleter {
  void operator()(AVAudioFifo* fifo) const;
};

// A stream's codec parameters kept apart from its file (avcodec_parameters_free).
struct CodecParametersDeleter {
  void operator()(AVCodecParameters* parameters) const;
};

using FormatInputHandle = std::unique_ptr<AVFormatContext, FormatInputDeleter>;
using CodecContextHandle = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FrameHandle = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketHandle = std::unique_ptr<AVPacket, PacketDeleter>;
using SwrHandle = std::unique_ptr<SwrContext, SwrDeleter>;
using SwsHandle = std::unique_ptr<SwsContext, SwsDeleter>;
using BsfHandle = std::unique_ptr<AVBSFContext, BsfDeleter>;
using FilterGraphHandle = std::unique_ptr<AVFilterGraph, FilterGraphDeleter>;
using BufferRefHandle = std::unique_ptr<AVBufferRef, BufferRefDeleter>;
using AudioFifoHandle = std::unique_ptr<AVAudioFifo, AudioFifoDeleter>;
using CodecParametersHandle = std::unique_ptr<AVCodecParameters, CodecParametersDeleter>;

// One endpoint list of a filter description being parsed into a graph.
// avfilter_graph_parse_ptr takes the list's address and leaves in it what it
// did not link, so the list is a plain member rather than a unique pointer;
// whatever it still holds is freed with it. `list` is null when the
// allocation failed.
struct FilterInOutList {
  FilterInOutList();
  ~FilterInOutList();
  FilterInOutList(const FilterInOutList&) = delete;
  FilterInOutList& operator=(const FilterInOutList&) = delete;

  AVFilterInOut* list;
};

}  // namespace veltrane::media::ffmpeg
