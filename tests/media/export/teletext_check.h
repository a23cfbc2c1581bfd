#pragma once
// What an edit export of a transport stream with DVB teletext must deliver,
// worked out from ffprobe's view of the source and of the output alone: every
// timed teletext packet of the source inside a kept range, payload unchanged,
// moved to where that range's first picture lies in the output.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_clips.h"

namespace veltrane::test {

struct TimedPacket {
  double time = 0;  // seconds
  std::string hash;
};

// The timed packets of the stream `selector` names (ffprobe -select_streams),
// in file order; "N/A" times (teletext read before the first clock reference) left out.
inline std::vector<TimedPacket> probe_timed_packets(const std::filesystem::path& path, const std::string& selector) {
  // One "key=value" a line: a packet's side data may come between its time and its hash.
  std::istringstream lines(run_ffprobe({"-v", "error", "-select_streams", selector, "-show_data_hash", "MD5",
                                        "-show_entries", "packet=pts_time,data_hash", "-of", "default=nw=1",
                                        path.string()}));
  std::vector<TimedPacket> packets;
  bool timed = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("pts_time=", 0) == 0) {
      timed = line != "pts_time=N/A";
      if (timed) packets.push_back({std::stod(line.substr(9)), ""});
    } else if (line.rfind("data_hash=", 0) == 0 && timed) {
      packets.back().hash = line.substr(10);
    }
  }
  return packets;
}

// The display times of the first video stream, sorted.
inline std::vector<double> probe_picture_times(const std::filesystem::path& path) {
  std::vector<double> times;
  for (const TimedPacket& packet : probe_timed_packets(path, "v:0")) times.push_back(packet.time);
  std::sort(times.begin(), times.end());
  return times;
}

// Checks the output's teletext (stream selector "s:0" in both files) against
// the source's packets inside `kept` (display-frame ranges [first, end) in
// output order) at `frame_rate` pictures per second.
inline void expect_kept_teletext(const std::filesystem::path& source, const std::filesystem::path& output,
                                 const std::vector<std::pair<std::uint64_t, std::uint64_t>>& kept,
                                 double frame_rate) {
  const std::vector<double> source_pictures = probe_picture_times(source);
  const std::vector<double> output_pictures = probe_picture_times(output);
  ASSERT_FALSE(source_pictures.empty());
  std::vector<TimedPacket> expected;
  const std::vector<TimedPacket> source_packets = probe_timed_packets(source, "s:0");
  for (const TimedPacket& packet : source_packets) {
    std::uint64_t rendered = 0;
    for (const auto& [first, end] : kept) {
      const double start = source_pictures.at(first);
      const double stop =
          end < source_pictures.size() ? source_pictures[end] : source_pictures.back() + 1.0 / frame_rate;
      if (start <= packet.time && packet.time < stop) {
        expected.push_back({packet.time - start + output_pictures.at(rendered), packet.hash});
        break;
      }
      rendered += end - first;
    }
  }
  const std::vector<TimedPacket> delivered = probe_timed_packets(output, "s:0");
  ASSERT_FALSE(expected.empty());
  ASSERT_LT(expected.size(), source_packets.size());
  ASSERT_EQ(delivered.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("teletext packet " + std::to_string(i));
    EXPECT_EQ(delivered[i].hash, expected[i].hash);
    // ffprobe prints microseconds; the stream clock ticks at 90 kHz.
    EXPECT_LT(std::fabs(delivered[i].time - expected[i].time), 3e-5);
  }
}

}  // namespace veltrane::test
