#include "media/foundation/ffmpeg/local_file.h"

#include <array>
#include <cstring>
#include <functional>
#include <string_view>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include "media/foundation/ffmpeg/local_input_observer.h"

namespace veltrane::media::ffmpeg {
namespace {

constexpr const char* kLocalProtocols = "file";

// Demuxers that open further resources named inside the file they read.
constexpr std::array<std::string_view, 8> kRefusedDemuxers = {
    "hls", "dash", "concat", "imf", "sdp", "rtsp", "vapoursynth", "avisynth"};

bool is_refused_demuxer_name(std::string_view name) {
  for (std::string_view refused : kRefusedDemuxers) {
    if (name == refused) return true;
  }
  return false;
}

// Every registered demuxer name except the refused ones, comma separated, for
// the format whitelist (FFmpeg checks it after probing, before reading headers).
std::string allowed_demuxer_list() {
  std::string list;
  void* iterator = nullptr;
  while (const AVInputFormat* format = av_demuxer_iterate(&iterator)) {
    std::string_view names = format->name;
    while (!names.empty()) {
      const std::size_t comma = names.find(',');
      const std::string_view name = names.substr(0, comma);
      if (!name.empty() && !is_refused_demuxer_name(name)) {
        if (!list.empty()) list += ',';
        list += name;
      }
      if (comma == std::string_view::npos) break;
      names.remove_prefix(comma + 1);
    }
  }
  return list;
}

// Opens only the input's own URL: a demuxer asking for any other resource (an
// image sequence, a movie reference) is refused.
int open_own_url_only(AVFormatContext* context, AVIOContext** io, const char* url, int flags,
                      AVDictionary** options) {
  if (url == nullptr || context->url == nullptr || std::strcmp(url, context->url) != 0) {
    return AVERROR(EPERM);
  }
  AVDictionary* settings = nullptr;
  if (options != nullptr && av_dict_copy(&settings, *options, 0) < 0) {
    av_dict_free(&settings);
    return AVERROR(ENOMEM);
  }
  if (av_dict_set(&settings, "protocol_whitelist", kLocalProtocols, 0) < 0) {
    av_dict_free(&settings);
    return AVERROR(ENOMEM);
  }
  const int status = avio_open2(io, url, flags, &context->interrupt_callback, &settings);
  av_dict_set(&settings, "protocol_whitelist", nullptr, 0);
  if (options != nullptr) {
    av_dict_free(options);
    *options = settings;
  } else {
    av_dict_free(&settings);
  }
  return status;
}

std::function<void(std::string_view)>& read_observer() {
  static std::function<void(std::string_view)> observer;
  return observer;
}

// FFmpeg asks the interrupt callback before every read of a byte stream.
int observe_read(void* opaque) {
  const auto* context = static_cast<const AVFormatContext*>(opaque);
  if (read_observer() && context->url != nullptr) read_observer()(context->url);
  return 0;
}

}  // namespace

void set_local_input_read_observer(std::function<void(std::string_view url)> observer) {
  read_observer() = std::move(observer);
}

std::string local_file_url(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return "file:" + std::string(text.begin(), text.end());
}

int open_local_input(FormatInputHandle& input, const std::filesystem::path& path,
                     const LocalInputOptions& options) {
  input.reset();
  const std::string url = local_file_url(path);
  const std::string allowed = allowed_demuxer_list();

  AVDictionary* settings = nullptr;
  if (options.options != nullptr && av_dict_copy(&settings, *options.options, 0) < 0) {
    av_dict_free(&settings);
    return AVERROR(ENOMEM);
  }
  // Set last so that no caller option can widen them.
  if (av_dict_set(&settings, "protocol_whitelist", kLocalProtocols, 0) < 0 ||
      av_dict_set(&settings, "protocol_blacklist", nullptr, 0) < 0 ||
      av_dict_set(&settings, "format_whitelist", allowed.c_str(), 0) < 0) {
    av_dict_free(&settings);
    return AVERROR(ENOMEM);
  }

  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) {
    av_dict_free(&settings);
    return AVERROR(ENOMEM);
  }
  context->io_open = open_own_url_only;
  context->interrupt_callback.callback = options.interrupt;
  context->interrupt_callback.opaque = options.interrupt_opaque;
  if (options.interrupt == nullptr && read_observer()) {
    context->interrupt_callback.callback = observe_read;
    context->interrupt_callback.opaque = context;
  }

  // On failure avformat_open_input frees the context itself.
  const int status = avformat_open_input(&context, url.c_str(), options.format, &settings);
  av_dict_set(&settings, "protocol_whitelist", nullptr, 0);
  av_dict_set(&settings, "format_whitelist", nullptr, 0);
  if (options.options != nullptr) {
    av_dict_free(options.options);
    *options.options = settings;
  } else {
    av_dict_free(&settings);
  }
  if (status < 0) return status;
  input.reset(context);
  return 0;
}

int open_local_output(AVIOContext** io, const std::filesystem::path& path) {
  if (io == nullptr) return AVERROR(EINVAL);
  const std::string url = local_file_url(path);
  AVDictionary* settings = nullptr;
  if (av_dict_set(&settings, "protocol_whitelist", kLocalProtocols, 0) < 0) {
    av_dict_free(&settings);
    return AVERROR(ENOMEM);
  }
  const int status = avio_open2(io, url.c_str(), AVIO_FLAG_WRITE, nullptr, &settings);
  av_dict_free(&settings);
  return status;
}

int restrict_output_to_local_files(AVFormatContext* output) {
  if (output == nullptr) return AVERROR(EINVAL);
  char* whitelist = av_strdup(kLocalProtocols);
  if (whitelist == nullptr) return AVERROR(ENOMEM);
  av_free(output->protocol_whitelist);
  output->protocol_whitelist = whitelist;
  av_freep(&output->protocol_blacklist);
  return 0;
}

int open_local_output(AVFormatContext* output, const std::filesystem::path& path) {
  if (const int status = restrict_output_to_local_files(output); status < 0) return status;

  const std::string url = local_file_url(path);
  AVDictionary* settings = nullptr;
  if (av_dict_set(&settings, "protocol_whitelist", kLocalProtocols, 0) < 0) {
    av_dict_free(&settings);
    return AVERROR(ENOMEM);
  }
  const int status =
      avio_open2(&output->pb, url.c_str(), AVIO_FLAG_WRITE, &output->interrupt_callback, &settings);
  av_dict_free(&settings);
  return status;
}

}  // namespace veltrane::media::ffmpeg
