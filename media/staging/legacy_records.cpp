/*
 * Holds the copy's packets against the written ones with one read cursor per stream, so order
 * counts within a stream but not between streams.
 */
#include "media/staging/legacy_records.h"

#include <stdexcept>

extern "C" {
#include <libavutil/avutil.h>
}

namespace veltrane::media::staging {

void StreamPacketLedger::check(std::size_t stream, const Sha256& payload, std::int64_t pts) {
  if (stream >= written_.size() || read_[stream] >= written_[stream].size()) {
    throw std::runtime_error("staging added an audio or subtitle packet");
  }
  const StreamPacketRecord& expected = written_[stream][read_[stream]++];
  if (expected.payload != payload) throw std::runtime_error("staging changed an audio or subtitle packet");
  // A packet written without a pts accepts whatever pts the copy reads back.
  if (expected.pts != AV_NOPTS_VALUE && expected.pts != pts) {
    throw std::runtime_error("staging shifted an audio or subtitle packet");
  }
}

void StreamPacketLedger::finish() const {
  for (std::size_t s = 0; s < written_.size(); ++s) {
    // check never moves a cursor past the end, so a difference means too few.
    if (read_[s] != written_[s].size()) throw std::runtime_error("staging lost stream packets");
  }
}

}  // namespace veltrane::media::staging
