#pragma once
// Helpers of the bitstream tests: byte literals and tiny encoder fixtures.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/support/test_bytes.h"
#include "media/foundation/bitstream/bit_writer.h"
#include "tests/support/test_files.h"

namespace veltrane::media::test {

using veltrane::test::Bytes;
using veltrane::test::bytes;
using veltrane::test::concat;

// Writes RBSP bits for hand-built parameter sets and slice headers.
class BitWriter {
 public:
  BitWriter& bits(std::uint64_t value, unsigned count);
  BitWriter& ue(std::uint32_t value);
  BitWriter& se(std::int32_t value);
  // rbsp_stop_one_bit and zero bits up to a byte boundary.
  BitWriter& trailing();
  std::size_t size() const { return writer_.size(); }
  // The RBSP bytes (the bit count must be a multiple of 8).
  Bytes rbsp() const;
  // A NAL unit: `header` bytes, then the RBSP with emulation prevention applied.
  Bytes nal(const Bytes& header) const;

 private:
  bitstream::BitWriter writer_;
};

using veltrane::test::read_file_bytes;
using veltrane::test::ScratchFolder;
using veltrane::test::write_file_bytes;

// Runs the ffmpeg command-line tool with `arguments` (shell words, already
// quoted where needed); true when it exits 0.
bool run_ffmpeg(const std::string& arguments);

// Encodes a 64x64 test pattern of `frames` pictures to a raw elementary stream
// with `encoder_options` (e.g. "-c:v libx264 -bf 2") in the muxer `format`
// ("h264", "hevc" or "obu"). Empty on failure.
Bytes encode_elementary_stream(const ScratchFolder& folder, const std::string& name, int frames,
                    const std::string& encoder_options, const std::string& format);

// Decodes an Annex-B stream with ffmpeg and returns one MD5 line per picture.
std::vector<std::string> decoded_picture_hashes(const ScratchFolder& folder, const std::string& name,
                                                const Bytes& stream, const std::string& format);

// The payload of the first box named `fourcc` ("avcC", "hvcC") in an MP4 file:
// the configuration record as a muxer wrote it. Empty when absent.
Bytes mp4_box_payload(const Bytes& file, const std::string& fourcc);

// Muxes an Annex-B stream into MP4 (stream copy) and returns its configuration
// record box `fourcc`.
Bytes configuration_record(const ScratchFolder& folder, const std::string& name, const Bytes& stream,
                           const std::string& format, const std::string& fourcc);

// Splits an Annex-B stream into access units (each starting at an access unit
// delimiter); the encoders are asked to write delimiters.
std::vector<Bytes> split_at_delimiters(const Bytes& stream, bool hevc);

}  // namespace veltrane::media::test
