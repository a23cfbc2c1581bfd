/*
 * Builds and takes apart the streams that the bitstream tests use. The writer wrappers assemble
 * NAL units bit by bit, while the other helpers run the ffmpeg program on files in a scratch
 * folder and read back what it wrote. Failures come back as empty results rather than test errors,
 * so callers have to check for them. Configuration records are obtained by remuxing a stream to
 * MP4 and cutting the box out of the file.
 */
#include "tests/media/foundation/bitstream_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "media/foundation/bitstream/nal_scan.h"
#include "media/foundation/bitstream/nal_units.h"

namespace veltrane::media::test {

namespace fs = std::filesystem;

BitWriter& BitWriter::bits(std::uint64_t value, unsigned count) {
  writer_.bits(value, count);  // counts above 64 write leading zero bits
  return *this;
}

BitWriter& BitWriter::ue(std::uint32_t value) {
  writer_.ue(value);
  return *this;
}

BitWriter& BitWriter::se(std::int32_t value) {
  // Maps positive values to odd codes and the rest to even ones: 3 becomes 5, -2 becomes 4 and 0
  // stays 0.
  return ue(value > 0 ? static_cast<std::uint32_t>(2 * value - 1) : static_cast<std::uint32_t>(-2 * std::int64_t{value}));
}

// Writes the stop bit and then zeros up to the byte boundary. On a writer that is already aligned
// this adds a whole byte, 0x80.
BitWriter& BitWriter::trailing() {
  writer_.bits(1, 1);
  writer_.align_zero();
  return *this;
}

Bytes BitWriter::rbsp() const { return writer_.bytes(); }

// The header is copied as it is and only the written payload is escaped, so payload bytes 00 00 01
// come out as 00 00 03 01 and cannot pass for a start code.
Bytes BitWriter::nal(const Bytes& header) const {
  Bytes out = header;
  bitstream::nal_scan::append_emulation_prevented(out, writer_.bytes());
  return out;
}

// The arguments pass through the shell, which is why callers put quotes around paths. Existing
// output files are overwritten, and any exit status but zero counts as failure.
bool run_ffmpeg(const std::string& arguments) {
  const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments;
  return std::system(command.c_str()) == 0;
}

Bytes encode_elementary_stream(const ScratchFolder& folder, const std::string& name, int frames,
                    const std::string& encoder_options, const std::string& format) {
  // The format names both the file extension and the ffmpeg muxer, so it has to be valid as a
  // muxer name.
  const fs::path out = folder.path() / (name + "." + format);
  const std::string arguments = "-f lavfi -i testsrc2=size=64x64:rate=25 -frames:v " +
                                std::to_string(frames) + " -pix_fmt yuv420p " + encoder_options +
                                " -f " + format + " '" + out.string() + "'";
  if (!run_ffmpeg(arguments)) return {};
  return read_file_bytes(out);
}

std::vector<std::string> decoded_picture_hashes(const ScratchFolder& folder, const std::string& name,
                                                const Bytes& stream, const std::string& format) {
  const fs::path in = folder.path() / (name + "." + format);
  const fs::path out = folder.path() / (name + ".framemd5");
  write_file_bytes(in, stream);
  if (!run_ffmpeg("-f " + format + " -i '" + in.string() + "' -f framemd5 '" + out.string() + "'")) {
    return {};
  }
  std::ifstream lines(out);
  std::vector<std::string> hashes;
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Lines starting with # are framemd5 headers. In the others the hash is the last field, and
    // any space after the comma stays in the string, so compare these hashes only with others from
    // this function.
    hashes.push_back(line.substr(line.rfind(',') + 1));
  }
  return hashes;
}

// Searches the raw bytes for the first match of the name instead of walking the box tree, starting
// at 4 because the box size stands in the four bytes before it.
Bytes mp4_box_payload(const Bytes& file, const std::string& fourcc) {
  for (std::size_t pos = 4; pos + 4 <= file.size(); ++pos) {
    if (std::equal(fourcc.begin(), fourcc.end(), file.begin() + pos)) {
      const std::size_t size = (std::size_t{file[pos - 4]} << 24) | (std::size_t{file[pos - 3]} << 16) |
                               (std::size_t{file[pos - 2]} << 8) | file[pos - 1];
      // The size includes the eight header bytes. With the name at 100 and a size of 53, the box
      // starts at 96 and the payload runs from 104 up to 149. Smaller sizes, or ones reaching past
      // the file, give an empty result.
      if (size < 8 || pos - 4 + size > file.size()) return {};
      return Bytes(file.begin() + pos + 4, file.begin() + pos - 4 + size);
    }
  }
  return {};
}

Bytes configuration_record(const ScratchFolder& folder, const std::string& name, const Bytes& stream,
                           const std::string& format, const std::string& fourcc) {
  const fs::path in = folder.path() / (name + "." + format);
  const fs::path out = folder.path() / (name + ".mp4");
  write_file_bytes(in, stream);
  // The hvc1 tag calls for the parameter sets to be kept in the record rather than in the samples.
  const std::string tag = fourcc == "hvcC" ? " -tag:v hvc1" : "";
  if (!run_ffmpeg("-f " + format + " -i '" + in.string() + "' -c copy" + tag + " '" + out.string() + "'")) {
    return {};
  }
  return mp4_box_payload(read_file_bytes(out), fourcc);
}

std::vector<Bytes> split_at_delimiters(const Bytes& stream, bool hevc) {
  std::vector<Bytes> access_units;
  const auto units = bitstream::annexb_units(stream);
  if (!units) return access_units;
  for (const auto& unit : *units) {
    // HEVC keeps six type bits above the lowest bit of the first byte, so 0x46 gives 35. H.264
    // uses the low five bits, so 0x09 gives 9.
    const unsigned type = hevc ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
    const bool delimiter = hevc ? type == 35 : type == 9;
    // Units before the first delimiter are gathered into a first access unit rather than dropped.
    if (delimiter || access_units.empty()) access_units.emplace_back();
    // Each unit gets a four-byte start code whatever it had before, so the joined pieces may
    // differ from the input in length.
    const Bytes start = bytes({0, 0, 0, 1});
    access_units.back().insert(access_units.back().end(), start.begin(), start.end());
    access_units.back().insert(access_units.back().end(), unit.begin(), unit.end());
  }
  return access_units;
}

}  // namespace veltrane::media::test
