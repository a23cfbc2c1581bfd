/*
 * Runs ffprobe on one stream and turns its JSON into packet records that tests can compare, with
 * small helpers for hash lists and report numbers.
 */
#include "tests/media/copy/retimed_copy_support.h"

#include "tests/support/json_document.h"
#include "tests/support/test_clips.h"

namespace veltrane::test {
namespace {

std::int64_t time_or_none(const JsonValue& packet, const char* key) {
  // ffprobe leaves the key out when a packet has no such time. INT64_MIN stands for that, since 0
  // and negative values are real times.
  return packet.has(key) ? std::stoll(packet[key].text) : INT64_MIN;
}

}  // namespace

std::vector<ProbedPacket> probe_packets(const std::filesystem::path& path, int stream_index) {
  const JsonValue probed = parse_json_or_throw(
      run_ffprobe({"-v", "error", "-select_streams", std::to_string(stream_index), "-show_data_hash", "MD5",
                   "-show_entries", "packet=pts,dts,duration,flags,data_hash", "-of", "json", path.string()}));
  std::vector<ProbedPacket> packets;
  // No packet list gives an empty result, so callers that index into it must check the size first.
  if (!probed.has("packets")) return packets;
  for (const JsonValue& item : probed["packets"].items) {
    ProbedPacket packet;
    packet.pts = time_or_none(item, "pts");
    packet.dts = time_or_none(item, "dts");
    packet.duration = item.has("duration") ? std::stoll(item["duration"].text) : 0;
    // ffprobe puts K in the first flag position for a key packet and an underscore otherwise.
    packet.key = item.has("flags") && !item["flags"].text.empty() && item["flags"].text[0] == 'K';
    packet.hash = item["data_hash"].text;
    packets.push_back(packet);
  }
  return packets;
}

std::vector<std::string> hashes_of(const std::vector<ProbedPacket>& packets) {
  std::vector<std::string> hashes;
  for (const ProbedPacket& packet : packets) hashes.push_back(packet.hash);
  return hashes;
}

std::int64_t report_value(const std::string& report, const char* key) {
  return parse_json_or_throw(report)[key].integer();
}

}  // namespace veltrane::test
