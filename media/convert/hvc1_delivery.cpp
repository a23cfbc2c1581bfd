/*
 * Delivers HEVC into MP4 and MOV with the parameter sets lifted out of the samples and into the
 * output's extradata. configure_hvc1_delivery_filter builds the bitstream filter chain and fills
 * the output's parameters; then, per source packet, refresh_hvc1_delivery_filter swaps in a
 * rebuilt chain if the sets in force changed, the caller sends the packet, and drain_hvc1_delivery
 * passes the results through prepare_hvc1_delivery_packet to the writer. A Hvc1Delivery holds the
 * state between calls, including the header's sets that ready packets are compared with. The other
 * functions check samples, Dolby Vision records and MPEG-4 start codes, and copy stream
 * attributes.
 */
#include "media/convert/hvc1_delivery.h"

#include <climits>
#include <cstring>

#include "media/copy/copy_attributes.h"
#include "media/foundation/bitstream/hevc_parameter_sets.h"
#include "media/foundation/bitstream/nal_units.h"
#include "media/foundation/ffmpeg/stream_side_data.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

namespace veltrane::media::convert {
namespace {

// The order matters: the first filter turns length-prefixed units into Annex-B start codes, and
// the second then lifts the parameter sets into new-extradata side data, where remove=1 also
// deletes them from the payload.
constexpr const char* kDeliveryChain = "hevc_mp4toannexb,extract_extradata=remove=1";
constexpr std::size_t kRecordHeaderBytes = 23;
constexpr std::size_t kPadding = 64;
// INT_MAX minus the 64 padding bytes (2147483647 - 64), so that size and padding together still
// fit FFmpeg's int sizes.
constexpr std::uint32_t kMaxExtradataBytes = 2147483583u;

std::span<const std::uint8_t> bytes_of(const std::uint8_t* data, int size) {
  if (data == nullptr || size <= 0) return {};
  return {data, static_cast<std::size_t>(size)};
}

// A record starts with version byte 1, whereas Annex-B data starts with the zero of a start code,
// so the first byte tells them apart. The length check makes bytes 21 and 22 readable for callers.
bool is_configuration_record(std::span<const std::uint8_t> data) {
  return data.size() >= kRecordHeaderBytes && data[0] == 1;
}

// The span points into the packet's own side data, so replacing that entry or unreferencing the
// packet leaves it dangling.
std::span<const std::uint8_t> new_extradata(const AVPacket* packet) {
  std::size_t size = 0;
  const std::uint8_t* data = av_packet_get_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, &size);
  if (data == nullptr) return {};
  return {data, size};
}

bool has_new_extradata(const AVPacket* packet) {
  std::size_t size = 0;
  return av_packet_get_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, &size) != nullptr;
}

// A copy of `bytes` with zeroed padding, for FFmpeg to own.
std::uint8_t* padded_copy(std::span<const std::uint8_t> bytes) {
  auto* copy = static_cast<std::uint8_t*>(av_malloc(bytes.size() + kPadding));
  if (copy == nullptr) return nullptr;
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  std::memset(copy + bytes.size(), 0, kPadding);
  return copy;
}

int set_extradata(AVCodecParameters* parameters, std::span<const std::uint8_t> bytes) {
  std::uint8_t* copy = padded_copy(bytes);
  if (copy == nullptr) return AVERROR(ENOMEM);
  av_freep(&parameters->extradata);
  parameters->extradata = copy;
  parameters->extradata_size = static_cast<int>(bytes.size());
  return 0;
}

// The copy is made first, since `bytes` may lie in the entry being replaced. Once added, the copy
// belongs to the packet; when adding fails, it is still ours to free.
int replace_new_extradata(AVPacket* packet, std::span<const std::uint8_t> bytes) {
  std::uint8_t* copy = padded_copy(bytes);
  if (copy == nullptr) return AVERROR(ENOMEM);
  const int status = av_packet_add_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, copy, bytes.size());
  if (status < 0) av_free(copy);
  return status;
}

// The record of Annex-B configuration `sets`: `base`'s fixed header, then one
// array per unit.
int build_configuration_record(std::span<const std::uint8_t> base, std::span<const std::uint8_t> sets,
                               std::vector<std::uint8_t>& record) {
  const auto units = bitstream::annexb_units(sets);
  if (!units || units->size() > 255) return AVERROR_INVALIDDATA;
  // Needs a `base` of at least 23 bytes, which the caller checks with is_configuration_record.
  // Keeping its header also keeps the length size in byte 21, so the new record still fits the
  // framing of the source's samples.
  record.assign(base.begin(), base.begin() + kRecordHeaderBytes);
  record[22] = static_cast<std::uint8_t>(units->size());
  for (const bitstream::NalUnitBytes& unit : *units) {
    if (unit.size() > 65535) return AVERROR_INVALIDDATA;
    // The top bit marks the array as complete; an SPS, type 33, gives 0x80 | 33 = 0xA1. The unit
    // count (1) and the unit's length follow as 16-bit big-endian numbers: 300 bytes become 0x01
    // 0x2C.
    record.push_back(static_cast<std::uint8_t>(0x80 | bitstream::hevc_transport_detail::nal_type(unit)));
    record.push_back(0);
    record.push_back(1);
    record.push_back(static_cast<std::uint8_t>(unit.size() >> 8));
    record.push_back(static_cast<std::uint8_t>(unit.size() & 0xFF));
    record.insert(record.end(), unit.begin(), unit.end());
  }
  return 0;
}

// Builds the new filter aside and moves it into `slot` as the last step, so a failure leaves the
// previous one in place. The input's parameters are copied, not edited. Packets still inside the
// replaced filter go with it, so it has to be drained before this runs.
int rebuild_filter(const AVStream* input, std::span<const std::uint8_t> extradata, ffmpeg::BsfHandle* slot) {
  if (extradata.empty() || extradata.size() > kMaxExtradataBytes) return AVERROR_INVALIDDATA;
  AVCodecParameters* parameters = avcodec_parameters_alloc();
  if (parameters == nullptr) return AVERROR(ENOMEM);
  int status = avcodec_parameters_copy(parameters, input->codecpar);
  if (status >= 0) status = set_extradata(parameters, extradata);
  ffmpeg::BsfHandle rebuilt;
  if (status >= 0) status = create_hvc1_delivery_filter(parameters, input->time_base, &rebuilt);
  avcodec_parameters_free(&parameters);
  if (status < 0) return status;
  *slot = std::move(rebuilt);
  return 0;
}

// A ready packet's configuration holds a parameter set the header lacks or
// holds otherwise.
bool changes_configuration(const AVPacket* packet, const Hvc1HeaderSets& header) {
  const auto configuration = new_extradata(packet);
  if (configuration.empty()) return false;
  const auto units = bitstream::annexb_units(configuration);
  if (!units) return true;
  for (const bitstream::NalUnitBytes& unit : *units) {
    if (unit.size() < 2 || !bitstream::hevc_transport_detail::is_parameter_set(unit)) continue;
    const auto id = bitstream::hevc_parameter_detail::parameter_id(unit);
    if (!id) return true;
    // Identity and bytes must both agree: a repeat of the header's PPS passes, while the same PPS
    // with one byte altered, or an id the header lacks, is a change. Sets that the header has and
    // the packet omits do not count.
    const auto found = header.find(*id);
    if (found == header.end() || found->second != unit) return true;
  }
  return false;
}

}  // namespace

int create_hvc1_delivery_filter(const AVCodecParameters* parameters, AVRational time_base, ffmpeg::BsfHandle* slot) {
  if (parameters == nullptr || slot == nullptr) return AVERROR(EINVAL);
  AVBSFContext* chain = nullptr;
  int status = av_bsf_list_parse_str(kDeliveryChain, &chain);
  if (status < 0) return status;
  if (chain == nullptr) return AVERROR_BSF_NOT_FOUND;
  ffmpeg::BsfHandle filter(chain);
  // Parameters and time base have to be in place before av_bsf_init, which derives the output side
  // from them.
  if ((status = avcodec_parameters_copy(filter->par_in, parameters)) < 0) return status;
  filter->time_base_in = time_base;
  if ((status = av_bsf_init(filter.get())) < 0) return status;
  *slot = std::move(filter);
  return 0;
}

int configure_hvc1_delivery_filter(OutputContainer container, const AVStream* input, AVStream* output,
                                   ffmpeg::BsfHandle* slot) {
  if (slot == nullptr) return AVERROR(EINVAL);
  slot->reset();
  if (input == nullptr) return AVERROR(EINVAL);
  if (container != OutputContainer::mp4 && container != OutputContainer::mov) return 0;
  const AVCodecParameters* parameters = input->codecpar;
  if (parameters == nullptr || parameters->codec_type != AVMEDIA_TYPE_VIDEO ||
      parameters->codec_id != AV_CODEC_ID_HEVC) {
    return 0;
  }
  if (output == nullptr) return AVERROR(EINVAL);
  ffmpeg::BsfHandle filter;
  if (const int status = create_hvc1_delivery_filter(parameters, input->time_base, &filter); status < 0) {
    return status;
  }
  // This overwrites the output's parameters wholesale, so the side data, canonical extradata and
  // tag have to be set after it.
  if (const int status = avcodec_parameters_copy(output->codecpar, filter->par_out); status < 0) return status;
  // The chain's parameters carry no stream side data (a Dolby Vision record).
  if (const int status = ffmpeg::copy_stream_side_data(output, input); status < 0) return status;
  const auto canonical =
      bitstream::hevc_effective_parameter_sets(bytes_of(output->codecpar->extradata, output->codecpar->extradata_size));
  if (!canonical) return AVERROR_INVALIDDATA;
  if (const int status = set_extradata(output->codecpar, canonical->annexb); status < 0) return status;
  output->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
  *slot = std::move(filter);
  return 0;
}

// Works out the sets in force for this packet: it starts from the packet's new record, or else
// from the extradata the current filter was built with, and lays the in-band sets over that. It
// must run before the packet is sent, since a chain takes its configuration at initialisation.
int refresh_hvc1_delivery_filter(const AVStream* input, const AVPacket* packet, ffmpeg::BsfHandle* slot) {
  if (packet == nullptr || slot == nullptr || input == nullptr || !*slot) return AVERROR(EINVAL);
  const bool announced = has_new_extradata(packet);
  const std::span<const std::uint8_t> side = new_extradata(packet);
  const std::span<const std::uint8_t> base =
      announced ? side : bytes_of((*slot)->par_in->extradata, (*slot)->par_in->extradata_size);
  const bool has_payload = packet->data != nullptr && packet->size > 0;
  // In-band sets can be looked for just when a record gives the length size and there is a
  // payload. Otherwise an announced configuration is adopted as it stands, and an empty one fails
  // in rebuild_filter.
  if (!is_configuration_record(base) || !has_payload) {
    return announced ? rebuild_filter(input, side, slot) : 0;
  }

  std::vector<std::uint8_t> in_band;
  // The low two bits of byte 21 hold the length size minus one: 0x0F gives 3 + 1 = 4 bytes.
  const std::uint64_t length_size = (base[21] & 3u) + 1;
  const bool framed = bitstream::hevc_transport_detail::visit_units(
      std::span<const std::uint8_t>(packet->data, static_cast<std::size_t>(packet->size)), length_size,
      [&](std::span<const std::uint8_t> unit) {
        in_band.insert(in_band.end(), {0, 0, 0, 1});
        in_band.insert(in_band.end(), unit.begin(), unit.end());
      });
  if (!framed) return AVERROR_INVALIDDATA;
  if (in_band.empty()) return announced ? rebuild_filter(input, side, slot) : 0;

  const auto current = bitstream::hevc_effective_parameter_sets(base);
  if (!current) return AVERROR_INVALIDDATA;
  std::vector<std::uint8_t> combined = current->annexb;
  // In-band units go after the current ones, so that theirs is the later definition where both
  // define the same set.
  combined.insert(combined.end(), in_band.begin(), in_band.end());
  const auto updated = bitstream::hevc_effective_parameter_sets(combined);
  if (!updated) return AVERROR_INVALIDDATA;
  if (updated->annexb == current->annexb) return announced ? rebuild_filter(input, side, slot) : 0;

  std::vector<std::uint8_t> record;
  // The chain is given a record, not Annex-B bytes, because its first filter takes the length size
  // from the record and passes a stream with Annex-B extradata through unconverted.
  if (const int status = build_configuration_record(base, updated->annexb, record); status < 0) return status;
  return rebuild_filter(input, record, slot);
}

int prepare_hvc1_delivery_packet(AVPacket* packet, const AVBSFContext* filter, std::vector<std::uint8_t>& pending,
                                 bool& ready) {
  ready = false;
  if (packet == nullptr || filter == nullptr) return AVERROR(EINVAL);
  const bool has_payload = packet->data != nullptr && packet->size > 0;
  std::span<const std::uint8_t> side = new_extradata(packet);
  // The side data is still the source's record, so the Annex-B form the chain derived at
  // initialisation takes its place. This relies on refresh_hvc1_delivery_filter having rebuilt the
  // chain for that record before the packet was sent.
  if (!side.empty() && side[0] == 1) {
    const auto announced = bytes_of(filter->par_out->extradata, filter->par_out->extradata_size);
    if (announced.size() < 4) return AVERROR_INVALIDDATA;
    if (const int status = replace_new_extradata(packet, announced); status < 0) return status;
    // Read again, because replacing the entry freed the bytes the old span pointed at.
    side = new_extradata(packet);
  }
  if (!side.empty()) {
    const auto canonical = bitstream::hevc_effective_parameter_sets(side);
    if (!canonical) return AVERROR_INVALIDDATA;
    if (const int status = replace_new_extradata(packet, canonical->annexb); status < 0) return status;
    if (has_payload) {
      // This configuration is newer than a held one, which would otherwise be attached to a later
      // packet and override it.
      pending.clear();
      ready = true;
    } else {
      pending = canonical->annexb;
    }
    return 0;
  }
  if (!has_payload) return 0;
  if (!pending.empty()) {
    if (const int status = replace_new_extradata(packet, pending); status < 0) return status;
    pending.clear();
  }
  ready = true;
  return 0;
}

bool valid_hevc_configuration(std::span<const std::uint8_t> bytes) {
  const auto sets = bitstream::hevc_effective_parameter_sets(bytes);
  return sets && sets->replaced == 0;
}

// The extradata must be a record reaching byte 21, whose length size is needed to walk the sample;
// Annex-B extradata fails the audit. An empty packet passes with no sets counted.
Hvc1PacketAudit audit_hvc1_packet(const AVPacket* packet, const AVCodecParameters* parameters) {
  Hvc1PacketAudit audit;
  if (packet == nullptr || packet->size < 0 || (packet->size > 0 && packet->data == nullptr)) {
    audit.ok = false;
    return audit;
  }
  if (parameters == nullptr || parameters->extradata == nullptr || parameters->extradata_size <= 21 ||
      parameters->extradata[0] != 1) {
    audit.ok = false;
    return audit;
  }
  if (packet->size == 0) return audit;
  const std::uint64_t length_size = (parameters->extradata[21] & 3u) + 1;
  audit.ok = bitstream::hevc_transport_detail::visit_units(
      std::span<const std::uint8_t>(packet->data, static_cast<std::size_t>(packet->size)), length_size,
      [&](std::span<const std::uint8_t>) { ++audit.parameter_sets; });
  return audit;
}

std::optional<AVDOVIDecoderConfigurationRecord> dovi_configuration(const AVStream* stream) {
  const AVDOVIDecoderConfigurationRecord* record = ffmpeg::dolby_vision_record(stream);
  if (record == nullptr) return std::nullopt;
  return *record;
}

bool dovi_configuration_matches(const std::optional<AVDOVIDecoderConfigurationRecord>& expected,
                                const AVStream* stream) {
  if (!expected) return true;
  return dovi_configuration_matches(expected, dovi_configuration(stream));
}

// One-sided: a record that turns up without being expected passes, while an expected one that is
// gone fails.
bool dovi_configuration_matches(const std::optional<AVDOVIDecoderConfigurationRecord>& expected,
                                const std::optional<AVDOVIDecoderConfigurationRecord>& actual) {
  if (!expected) return true;
  if (!actual) return false;
  return actual->dv_version_major == expected->dv_version_major &&
         actual->dv_version_minor == expected->dv_version_minor && actual->dv_profile == expected->dv_profile &&
         actual->dv_level == expected->dv_level && actual->rpu_present_flag == expected->rpu_present_flag &&
         actual->el_present_flag == expected->el_present_flag && actual->bl_present_flag == expected->bl_present_flag &&
         actual->dv_bl_signal_compatibility_id == expected->dv_bl_signal_compatibility_id;
}

// Scans for 00 00 01 start codes. A layer code counts just before the first picture and with at
// least one byte after it: 00 00 01 20 alone sets nothing, while 00 00 01 20 08 sets
// `configuration`.
Mpeg4HeaderPresence mpeg4_header_presence(const std::uint8_t* bytes, std::size_t length) {
  Mpeg4HeaderPresence presence;
  if (bytes == nullptr || length < 4) return presence;
  for (std::size_t i = 0; i + 3 < length; ++i) {
    if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) continue;
    const std::uint8_t code = bytes[i + 3];
    if (code == 0xB6) {
      presence.picture = true;
    } else if (!presence.picture && code >= 0x20 && code <= 0x2F && i + 4 < length) {
      presence.configuration = true;
    }
  }
  return presence;
}

// Files the sets by identity, a later duplicate replacing an earlier one. Unreadable input gives
// an empty map, against which any identified set in a packet then counts as a change in
// changes_configuration.
Hvc1HeaderSets hvc1_header_parameter_sets(std::span<const std::uint8_t> annexb) {
  Hvc1HeaderSets sets;
  const auto units = bitstream::annexb_units(annexb);
  if (!units) return sets;
  for (const bitstream::NalUnitBytes& unit : *units) {
    if (unit.size() < 2 || !bitstream::hevc_transport_detail::is_parameter_set(unit)) continue;
    if (const auto id = bitstream::hevc_parameter_detail::parameter_id(unit)) sets[*id] = unit;
  }
  return sets;
}

int drain_hvc1_delivery(Hvc1Delivery& delivery, bool flushing, AVPacket* work, const Hvc1PacketWriter& write,
                        Hvc1DrainStep* stopped_at) {
  Hvc1DrainStep ignored = Hvc1DrainStep::none;
  Hvc1DrainStep& step = stopped_at != nullptr ? *stopped_at : ignored;
  step = Hvc1DrainStep::none;
  if (!delivery.filter || work == nullptr) return AVERROR(EINVAL);
  for (;;) {
    int status = av_bsf_receive_packet(delivery.filter.get(), work);
    // EAGAIN means the filter wants more input, the normal end of a drain between packets. While
    // flushing no more input will come, so there it is reported as a receive failure.
    if (status == AVERROR_EOF || (!flushing && status == AVERROR(EAGAIN))) return 0;
    if (status < 0) {
      step = Hvc1DrainStep::receive;
      return status;
    }
    bool ready = false;
    status = prepare_hvc1_delivery_packet(work, delivery.filter.get(), delivery.pending, ready);
    if (status < 0) {
      av_packet_unref(work);
      step = Hvc1DrainStep::prepare;
      return status;
    }
    if (!ready) {
      av_packet_unref(work);
      continue;
    }
    if (changes_configuration(work, delivery.header)) {
      av_packet_unref(work);
      step = Hvc1DrainStep::configuration_change;
      return AVERROR(ENOTSUP);
    }
    status = write(work);
    // Released whatever the writer returned, because av_bsf_receive_packet needs a blank packet on
    // the next round.
    av_packet_unref(work);
    if (status < 0) {
      step = Hvc1DrainStep::write;
      return status;
    }
  }
}

namespace container_detail {

void copy_stream_attributes(AVStream* output, const AVStream* source) {
  if (output == nullptr || source == nullptr) return;
  copy::copy_common_stream_attributes(output, source);
  const AVDictionaryEntry* kept = av_dict_get(output->metadata, "VELTRANE_SOURCE_CREATION_TIME", nullptr, 0);
  if (kept != nullptr && av_dict_get(output->metadata, "creation_time", nullptr, 0) == nullptr) {
    av_dict_set(&output->metadata, "creation_time", kept->value, 0);
  }
}

}  // namespace container_detail

}  // namespace veltrane::media::convert
