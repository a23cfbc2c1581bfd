/*
 * Reads facts about media files by running ffprobe or ffmpeg and parsing the text they print. The
 * probes build an argument list, let run_ffprobe run it and turn the output lines into values; a
 * failed run throws with the program's error text. Frame hashes and loudness come from ffmpeg
 * itself, since they need its muxer or filter output. Nothing is kept between calls, so every
 * probe runs its program afresh.
 */
#include <algorithm>
#include <cstdio>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "tests/support/test_clips.h"
#include "tests/support/test_process.h"

namespace veltrane::test {
namespace {

// Blank lines are dropped, so positions in the result count only lines with text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace

// The last argument names the file in the error message, so callers put the path there and the
// list must not be empty.
std::string run_ffprobe(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"ffprobe", "-v", "error"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const ProgramRun run = run_program(command);
  if (run.exit_code != 0) {
    throw std::runtime_error("run_ffprobe: ffprobe failed for " + arguments.back() + ": " + run.err);
  }
  return run.out;
}

// `entries` should select one integer field, as stoll reads only the first number of a line.
// Packets arrive in decoding order, which differs from display order with B-frames; sorting makes
// the result independent of that.
std::vector<std::int64_t> probe_sorted_video_values(const std::filesystem::path& path, const std::string& entries) {
  std::vector<std::int64_t> values;
  for (const std::string& line :
       lines_of(run_ffprobe({"-select_streams", "v:0", "-show_entries", entries, "-of", "csv=p=0", path.string()}))) {
    // Packets or frames without the value are left out, so the result can be shorter than their
    // number.
    if (line != "N/A") values.push_back(std::stoll(line));
  }
  std::sort(values.begin(), values.end());
  return values;
}

std::vector<std::vector<std::uint8_t>> probe_video_packet_bytes(const std::filesystem::path& path) {
  std::vector<std::vector<std::uint8_t>> packets;
  // Hex dump lines "00000000: 0000 0017 4e01 ...  ascii": offset, then the
  // bytes in columns 10 to 49; offset 0 starts the next packet.
  for (const std::string& line : lines_of(run_ffprobe({"-select_streams", "v:0", "-show_entries", "packet=data",
                                                       "-show_data", "-of", "default=nw=1", path.string()}))) {
    // Keeps only full dump rows, with the colon after 8 offset digits; other printed lines are
    // skipped.
    if (line.size() < 50 || line[8] != ':') continue;
    // A packet longer than one row continues with nonzero offsets, so those rows extend the packet
    // opened last.
    if (line.compare(0, 8, "00000000") == 0) packets.emplace_back();
    if (packets.empty()) continue;
    // Joined without spaces, the columns split into pairs: "4e01" gives 0x4E and 0x01. A short
    // last row is padded with spaces, which vanish here.
    std::string hex;
    for (char c : line.substr(10, 40)) {
      if (c != ' ') hex += c;
    }
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      packets.back().push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
  }
  return packets;
}

// Builds one letter per packet and one per frame. Packets come in decoding order and frames in
// display order, so with B-frames the same position in the two strings need not mean the same
// picture.
VideoFrameProbe probe_video_frames(const std::filesystem::path& path) {
  VideoFrameProbe probe;
  // With the section name printed first, stream, packet and frame lines can be told apart.
  for (const std::string& line :
       lines_of(run_ffprobe({"-select_streams", "v:0", "-show_entries", "stream=codec_name:packet=flags:frame=pict_type",
                             "-of", "csv=p=1", path.string()}))) {
    const auto comma = line.find(',');
    // Skipping lines with nothing after the comma keeps value.front() valid below.
    if (comma == std::string::npos || comma + 1 >= line.size()) continue;
    const std::string section = line.substr(0, comma);
    const std::string value = line.substr(comma + 1);
    // A stream line may go on with side-data entries after the codec name.
    if (section == "stream") probe.codec_name = value.substr(0, value.find(','));
    // Flags such as "K__" start with K on a key packet, so "K__" followed by "___" adds "K_".
    if (section == "packet") probe.packet_key_flags += value.front() == 'K' ? 'K' : '_';
    if (section == "frame") probe.frame_types += value.front();
  }
  return probe;
}

// Fills a vector indexed by stream number. `current` is the stream that the following lines belong
// to, or -1 while they are to be ignored.
std::vector<StreamProbe> probe_streams(const std::filesystem::path& path) {
  std::vector<StreamProbe> streams;
  std::vector<bool> seen;
  int current = -1;
  // One "key=value" line per field, each stream starting with its index. A
  // transport stream lists its streams again under their program: only the
  // first listing of an index counts.
  for (const std::string& line : lines_of(run_ffprobe(
           {"-count_packets", "-show_entries",
            "stream=index,codec_type,codec_name,nb_read_packets:stream_disposition=attached_pic", "-of",
            "default=nw=1", path.string()}))) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == "index") {
      const int index = std::stoi(value);
      // The bound keeps a misread number from growing the vectors without limit.
      if (index < 0 || index > 1000) throw std::runtime_error("probe_streams: odd stream index " + value);
      const auto slot = static_cast<std::size_t>(index);
      if (seen.size() <= slot) seen.resize(slot + 1, false);
      // Indexes may come in any order; slots in between hold default entries until their own
      // listing arrives.
      if (streams.size() <= slot) streams.resize(slot + 1);
      // When index 0 shows up a second time, `current` becomes -1 and its fields are skipped until
      // the next index line.
      current = seen[slot] ? -1 : index;
      seen[slot] = true;
      continue;
    }
    if (current < 0) continue;
    StreamProbe& stream = streams[static_cast<std::size_t>(current)];
    if (key == "codec_type") stream.codec_type = value;
    if (key == "codec_name") stream.codec_name = value;
    // ffprobe prints N/A when it counted no packets, which stoi would reject.
    if (key == "nb_read_packets") stream.packets = value == "N/A" ? 0 : std::stoi(value);
    if (key == "DISPOSITION:attached_pic") stream.attached_picture = value == "1";
  }
  return streams;
}

// One MD5 per packet in file order. Equal lists from two files mean that the stream's packets were
// carried over unchanged, whatever their timestamps.
std::vector<std::string> probe_packet_hashes(const std::filesystem::path& path, int stream_index) {
  return lines_of(run_ffprobe({"-select_streams", std::to_string(stream_index), "-show_data_hash", "MD5",
                               "-show_entries", "packet=data_hash", "-of", "csv=p=0", path.string()}));
}

// Decodes the whole stream, so the number does not rest on what the container claims.
int probe_decoded_frame_count(const std::filesystem::path& path) {
  // csv may add empty side-data fields after the count; stoi stops at the first.
  return std::stoi(run_ffprobe({"-select_streams", "v:0", "-count_frames", "-show_entries", "stream=nb_read_frames",
                                "-of", "csv=p=0", path.string()}));
}

// One letter per frame: "0,0" gives P for progressive, "1,1" T for top field first, "1,0" B for
// bottom field first.
std::string probe_picture_fields(const std::filesystem::path& path) {
  std::string fields;
  // Lines read "interlaced_frame,top_field_first", maybe followed by side-data fields.
  for (const std::string& line : lines_of(run_ffprobe({"-select_streams", "v:0", "-show_entries",
                                                       "frame=interlaced_frame,top_field_first", "-of", "csv=p=0",
                                                       path.string()}))) {
    if (line.size() < 3 || line[1] != ',') continue;
    fields += line[0] == '0' ? 'P' : line[2] == '1' ? 'T' : 'B';
  }
  return fields;
}

// Average brightness per decoded frame, measured by the signalstats filter. The path becomes part
// of a filter description, so it must hold no characters with a meaning there, such as a comma or
// a quote.
std::vector<double> probe_luma_averages(const std::filesystem::path& path) {
  std::vector<double> averages;
  for (const std::string& line : lines_of(run_ffprobe({"-f", "lavfi", "-show_entries",
                                                       "frame_tags=lavfi.signalstats.YAVG", "-of", "csv=p=0",
                                                       "movie=" + path.string() + ",signalstats"})))
    averages.push_back(std::stod(line));
  return averages;
}

// Looks at both timestamps of the packets in all streams, because a decoding time can lie before
// the first display time. Without any timestamp the largest double comes back.
double probe_earliest_timestamp(const std::filesystem::path& path) {
  double earliest = std::numeric_limits<double>::max();
  for (const std::string& line :
       lines_of(run_ffprobe({"-show_entries", "packet=pts_time,dts_time", "-of", "csv=p=0", path.string()}))) {
    std::istringstream fields(line);
    for (std::string value; std::getline(fields, value, ',');) {
      if (value != "N/A" && !value.empty()) earliest = std::min(earliest, std::stod(value));
    }
  }
  return earliest;
}

// Times stay in packet order, unsorted. The stream must have a pts on every packet, since stod
// throws on N/A.
std::vector<double> probe_packet_times(const std::filesystem::path& path, int stream_index) {
  std::vector<double> times;
  for (const std::string& line : lines_of(run_ffprobe({"-select_streams", std::to_string(stream_index),
                                                       "-show_entries", "packet=pts_time", "-of", "csv=p=0",
                                                       path.string()}))) {
    times.push_back(std::stod(line));
  }
  return times;
}

// Returns the byte position first and the size second; a line "1200,564" gives {564, 1200}.
std::pair<std::uint64_t, std::uint64_t> probe_packet_position(const std::filesystem::path& path, int stream_index,
                                                              int packet_index) {
  const auto lines = lines_of(run_ffprobe({"-select_streams", std::to_string(stream_index), "-show_entries",
                                           "packet=pos,size", "-of", "csv=p=0", path.string()}));
  // Counts from 0 within the chosen stream; at() throws when there is no such packet.
  const std::string& line = lines.at(static_cast<std::size_t>(packet_index));
  const std::size_t comma = line.find(',');
  // ffprobe prints size before pos.
  return {std::stoull(line.substr(comma + 1)), std::stoull(line.substr(0, comma))};
}

// The selector is an ffprobe stream specifier such as "a:0". Frames without a time are passed
// over, so this is the first frame that has one and not always the first decoded.
double probe_first_frame_time(const std::filesystem::path& path, const std::string& selector) {
  const auto lines = lines_of(run_ffprobe({"-select_streams", selector, "-show_entries",
                                           "frame=best_effort_timestamp_time", "-of", "csv=p=0", path.string()}));
  for (const std::string& line : lines) {
    if (!line.empty() && line.find("N/A") == std::string::npos) return std::stod(line);
  }
  throw std::runtime_error("no decoded frame with a time in " + path.string());
}

// Returns the raw lines with start, end and title, one per chapter; no chapters give an empty
// list.
std::vector<std::string> probe_chapters(const std::filesystem::path& path) {
  return lines_of(run_ffprobe({"-show_entries", "chapter=start_time,end_time:chapter_tags=title", "-of", "csv=p=0",
                               path.string()}));
}

// A missing tag gives an empty string, and so does a tag without text.
std::string probe_stream_tag(const std::filesystem::path& path, int stream_index, const std::string& key) {
  const auto lines = lines_of(run_ffprobe({"-select_streams", std::to_string(stream_index), "-show_entries",
                                           "stream_tags=" + key, "-of", "csv=p=0", path.string()}));
  return lines.empty() ? std::string() : lines.front();
}

std::string probe_format_tag(const std::filesystem::path& path, const std::string& key) {
  const auto lines = lines_of(run_ffprobe({"-show_entries", "format_tags=" + key, "-of", "csv=p=0", path.string()}));
  return lines.empty() ? std::string() : lines.front();
}

// Hashes the decoded pictures or samples of the mapped streams, so files with different packets
// can still be compared by what they decode to.
std::vector<std::string> decoded_frame_hashes(const std::filesystem::path& path, const std::string& map) {
  const ProgramRun run =
      run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", path.string(), "-map", map, "-f", "framemd5", "-"});
  if (run.exit_code != 0) throw std::runtime_error("ffmpeg framemd5 failed: " + run.err);
  std::vector<std::string> hashes;
  for (const std::string& line : lines_of(run.out)) {
    // Header lines start with #. In the others the hash is the last field, so timestamps and sizes
    // do not enter the comparison.
    if (line.front() == '#') continue;
    hashes.push_back(line.substr(line.rfind(',') + 1));
  }
  return hashes;
}

// The extra arguments stand between input and output, so ffmpeg applies them to the output.
void make_lavfi_audio(const std::filesystem::path& output, const std::string& source,
                      const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source};
  command.insert(command.end(), arguments.begin(), arguments.end());
  command.push_back(output.string());
  const ProgramRun run = run_program(command);
  if (run.exit_code != 0) throw std::runtime_error("make_lavfi_audio: ffmpeg failed for " + source + ": " + run.err);
}

// The filter prints its result as a log message, so the level must be info and the text is read
// from the error stream.
LoudnessSummary ffmpeg_loudness_summary(const std::filesystem::path& path, const std::string& map) {
  const ProgramRun run = run_program({"ffmpeg", "-nostdin", "-v", "info", "-i", path.string(), "-map", map, "-af",
                                      "ebur128=peak=true", "-f", "null", "-"});
  if (run.exit_code != 0) throw std::runtime_error("ffmpeg ebur128 failed: " + run.err);
  // The progress lines before the summary also contain labels such as I:, so the search for values
  // begins at the last summary.
  const std::size_t summary = run.err.rfind("Summary:");
  if (summary == std::string::npos) throw std::runtime_error("ffmpeg ebur128 printed no summary");
  // stod skips the padding and stops at the unit, so " I:" followed by "   -23.0 LUFS" gives
  // -23.0. The leading space and the capital letter keep " Peak:" from matching the heading "True
  // peak:".
  const auto value_after = [&](const std::string& label) {
    const std::size_t at = run.err.find(label, summary);
    if (at == std::string::npos) throw std::runtime_error("ffmpeg ebur128 summary lacks " + label);
    return std::stod(run.err.substr(at + label.size()));
  };
  return {value_after(" I:"), value_after(" LRA:"), value_after(" Peak:")};
}

}  // namespace veltrane::test
