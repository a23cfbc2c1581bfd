#pragma once
// An output format context a fixture writer owns: its file closed and the
// context freed together, whichever step failed.

extern "C" {
#include <libavformat/avformat.h>
}

namespace veltrane::test {

struct OutputContext {
  AVFormatContext* context = nullptr;
  OutputContext() = default;
  OutputContext(const OutputContext&) = delete;
  OutputContext& operator=(const OutputContext&) = delete;
  ~OutputContext() {
    if (context != nullptr && context->pb != nullptr) avio_closep(&context->pb);
    avformat_free_context(context);
  }
};

}  // namespace veltrane::test
