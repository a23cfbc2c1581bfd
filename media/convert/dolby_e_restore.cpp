#include "media/convert/dolby_e_restore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/paths.h"
#include "media/convert/output_container.h"
#include "media/convert/followed_input.h"
#include "media/copy/source_guard.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/payload/matroska_payload.h"
#include "media/foundation/payload/s337m_carrier.h"
#include "platform/files.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

namespace veltrane::media::convert {
namespace {

// Written in front of a burst whose packet holds only the payload: Pa, Pb,
// then Pc (data type 28, Dolby E) and Pd as every such burst gets them.
constexpr char kLegacyPreamble[8] = {'\x72', '\xF8', '\x1F', '\x4E', '\x1C', '\x00', '\x00', '\xE4'};
// Carrier bytes are handed to the work file in pieces of about this size.
constexpr std::size_t kWriteBatch = std::size_t{1} << 20;
// Pieces written and waiting for the hash: enough to ride out a slow write.
constexpr std::size_t kBatchesInFlight = 4;

int bridge_stream(const AVFormatContext* input) {
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    AVCodecID origin = AV_CODEC_ID_NONE;
    if (stream->codecpar->codec_id == AV_CODEC_ID_DOLBY_E ||
        (payload::bitstream_audio_origin(stream, &origin) && origin == AV_CODEC_ID_DOLBY_E)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// An input read that ended for another reason than the end of the file.
bool read_failed(const AVFormatContext* input, int status) {
  if (status != AVERROR_EOF) return true;
  return input->pb != nullptr && input->pb->error < 0 && input->pb->error != AVERROR_EOF;
}

struct RunningTotals {
  std::uint64_t packets = 0;
  std::uint64_t payload_bytes = 0;
};

// Carrier bytes on their way to the file, with where each burst's payload
// words lie in them: the hash is taken from these bytes after the write.
struct CarrierBatch {
  std::string bytes;
  std::vector<std::pair<std::size_t, std::size_t>> payloads;  // [begin, end) in bytes
};

// Appends the burst a packet holds to `batch`; false when the packet is neither form.
bool append_burst(const std::uint8_t* data, std::size_t size, CarrierBatch& batch, RunningTotals& totals) {
  const std::size_t begin = batch.bytes.size() + 8;
  std::size_t payload = 0;
  if (size >= 12 && data[0] == 0x72 && data[1] == 0xF8 && data[2] == 0x1F && data[3] == 0x4E) {
    // A whole burst as it lies in the carrier: its payload is every whole word after the preamble.
    batch.bytes.append(reinterpret_cast<const char*>(data), size);
    payload = size - size % 2 - 8;
  } else if (size >= 4 && size % 2 == 0 && data[0] == 0x07 && (data[1] == 0x8E || data[1] == 0x8F)) {
    // The payload alone, its words big-endian: preamble in front, words swapped.
    batch.bytes.append(kLegacyPreamble, sizeof kLegacyPreamble);
    batch.bytes.resize(begin + size);
    char* to = batch.bytes.data() + begin;
    for (std::size_t i = 0; i < size; i += 2) {
      to[i] = static_cast<char>(data[i + 1]);
      to[i + 1] = static_cast<char>(data[i]);
    }
    payload = size;
  } else {
    return false;
  }
  batch.payloads.emplace_back(begin, begin + payload);
  totals.payload_bytes += payload;
  ++totals.packets;
  return true;
}

// The running payload hash, taken on its own thread from each batch after
// it is written, so the copy never waits for the byte-by-byte hash. Batches
// come back emptied for refilling; at most kBatchesInFlight exist.
class PayloadHasher {
 public:
  PayloadHasher() : batches_(kBatchesInFlight) {
    for (CarrierBatch& batch : batches_) {
      batch.bytes.reserve(kWriteBatch + 65536);
      idle_.push_back(&batch);
    }
    thread_ = std::thread([this] { run(); });
  }
  PayloadHasher(const PayloadHasher&) = delete;
  PayloadHasher& operator=(const PayloadHasher&) = delete;
  ~PayloadHasher() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // An empty batch, waiting while every batch is queued for the hash.
  CarrierBatch& idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !idle_.empty(); });
    CarrierBatch* batch = idle_.front();
    idle_.pop_front();
    return *batch;
  }
  void queue(CarrierBatch& batch) {
    {
      const std::lock_guard lock(mutex_);
      queued_.push_back(&batch);
    }
    changed_.notify_all();
  }
  // The hash over every queued batch, once they are all taken.
  std::uint64_t total() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queued_.empty() && !hashing_; });
    return hash_;
  }

 private:
  void run() {
    for (;;) {
      CarrierBatch* batch = nullptr;
      std::uint64_t hash = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
        if (stopping_) return;
        batch = queued_.front();
        queued_.pop_front();
        hashing_ = true;
        hash = hash_;
      }
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(batch->bytes.data());
      for (const auto& [begin, end] : batch->payloads) {
        hash = payload::s337m_hash_carrier_words(hash, {bytes + begin, end - begin});
      }
      batch->bytes.clear();
      batch->payloads.clear();
      {
        const std::lock_guard lock(mutex_);
        hash_ = hash;
        hashing_ = false;
        idle_.push_back(batch);
      }
      changed_.notify_all();
    }
  }

  std::vector<CarrierBatch> batches_;
  std::deque<CarrierBatch*> idle_;    // guarded by mutex_
  std::deque<CarrierBatch*> queued_;  // guarded by mutex_
  std::uint64_t hash_ = 0xCBF29CE484222325ull;
  bool hashing_ = false;
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
};

// The read-back of the written carrier by the streaming reader, on its own
// thread just behind the writer: each piece is read while it is still in the
// page cache, and the byte-by-byte hash runs beside the copy instead of after it.
class CarrierReadBack {
 public:
  CarrierReadBack() = default;
  CarrierReadBack(const CarrierReadBack&) = delete;
  CarrierReadBack& operator=(const CarrierReadBack&) = delete;
  ~CarrierReadBack() {
    if (thread_.joinable()) {
      followed_->finish(false);
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens `written` for reading and starts the reader; false when it cannot.
  bool start(const std::filesystem::path& written) {
    fd_ = ::open(written.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    followed_ = std::make_unique<FollowedFile>(fd_);
    thread_ = std::thread([this] {
      totals_ = payload::s337m_carrier_totals(
          [this](std::uint64_t offset, char* buffer, std::size_t count) { return read_at(offset, buffer, count); });
    });
    return true;
  }
  void grew() {
    if (followed_) followed_->grew();
  }
  // Ends the writing and waits for the reader: what the carrier holds, or
  // nothing when the writing failed or the carrier did not parse.
  std::optional<payload::S337mCarrierTotals> finish(bool complete) {
    if (!thread_.joinable()) return std::nullopt;
    followed_->finish(complete);
    thread_.join();
    return complete ? totals_ : std::nullopt;
  }

 private:
  std::optional<std::size_t> read_at(std::uint64_t offset, char* buffer, std::size_t count) {
    if (followed_->seek(static_cast<std::int64_t>(offset), SEEK_SET) < 0) return std::nullopt;
    std::size_t got = 0;
    while (got < count) {
      const int piece = static_cast<int>(std::min<std::size_t>(count - got, std::size_t{1} << 30));
      const int read = followed_->read(reinterpret_cast<std::uint8_t*>(buffer + got), piece);
      if (read == AVERROR_EOF) break;
      if (read < 0) return std::nullopt;
      got += static_cast<std::size_t>(read);
    }
    return got;
  }

  int fd_ = -1;
  std::unique_ptr<FollowedFile> followed_;
  std::optional<payload::S337mCarrierTotals> totals_;
  std::thread thread_;
};

}  // namespace

DolbyEBridgeReport restore_dolby_e_s337m(const std::string& input, const std::string& output) {
  const std::filesystem::path input_path = std::filesystem::u8path(input);
  const std::filesystem::path output_path = std::filesystem::u8path(output);
  if (core::same_file_path(input_path, output_path)) {
    return refused_report<DolbyEBridgeReport>("input and output paths are identical",
                                              core::identical_paths_detail(input_path, output_path));
  }

  // Held from before the first read: a source cut short or replaced while it
  // is read would otherwise pass as a shorter carrier.
  const copy::SourceGuard guard(input_path);
  ffmpeg::PacketHandle packet(av_packet_alloc());
  ffmpeg::FormatInputHandle source;
  if (!packet || ffmpeg::open_local_input_with_streams(source, input_path) < 0) {
    return refused_report<DolbyEBridgeReport>("Dolby E bridge input open failed");
  }
  const int bridge = bridge_stream(source.get());
  if (bridge < 0) return refused_report<DolbyEBridgeReport>("no Dolby E/SMPTE 337M bridge stream found");

  std::optional<platform::WorkFile> work;
  if (platform::is_replaceable_destination(output_path)) {
    work = platform::WorkFile::create(platform::unique_sibling(output_path, "veltrane-work"));
  }
  if (!work) return refused_report<DolbyEBridgeReport>("Dolby E elementary output open failed");

  CarrierReadBack back;
  const bool following = back.start(work->path());
  PayloadHasher hasher;
  RunningTotals totals;
  CarrierBatch* batch = &hasher.idle();
  bool written = true;
  for (;;) {
    const int status = ffmpeg::read_packet(source.get(), packet.get());
    if (status < 0) {
      if (read_failed(source.get(), status)) {
        return refused_report<DolbyEBridgeReport>("Dolby E bridge input read failed");
      }
      break;
    }
    if (packet->stream_index == bridge) {
      const auto size = static_cast<std::size_t>(packet->size);
      if (!append_burst(packet->data, size, *batch, totals)) {
        return refused_report<DolbyEBridgeReport>(
            "Dolby E bridge packet is neither an opaque SMPTE 337M burst nor a legacy decoded burst; bytes=" +
            std::to_string(size));
      }
    }
    av_packet_unref(packet.get());
    if (batch->bytes.size() >= kWriteBatch) {
      written = written && work->write(batch->bytes);
      back.grew();
      hasher.queue(*batch);
      batch = &hasher.idle();
    }
  }
  if (!guard.unchanged()) return refused_report<DolbyEBridgeReport>(guard.change_reason());
  written = written && work->write(batch->bytes);
  hasher.queue(*batch);
  source.reset();
  packet.reset();

  const std::optional<payload::S337mCarrierTotals> parsed = following ? back.finish(written) : std::nullopt;
  const bool hash_match = parsed && parsed->payload_hash == hasher.total();
  const bool passed = parsed && totals.packets > 0 && parsed->bursts == totals.packets &&
                      parsed->payload_bytes == totals.payload_bytes && hash_match;
  // Asked once more after the read-back, right before the publish.
  if (!guard.unchanged()) return refused_report<DolbyEBridgeReport>(guard.change_reason());
  if (passed && !work->publish_replacing(output_path)) {
    return refused_report<DolbyEBridgeReport>("Dolby E elementary output open failed");
  }
  DolbyEBridgeReport report;
  report.status = passed ? core::StepStatus::passed : core::StepStatus::failed_validation;
  report.packets = totals.packets;
  report.payload_bytes = totals.payload_bytes;
  report.payload_hash_match = hash_match;
  report.carrier_parsed = parsed.has_value();
  return report;
}

}  // namespace veltrane::media::convert
