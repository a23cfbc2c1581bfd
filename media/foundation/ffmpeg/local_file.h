#pragma once
// The one way the engine lets FFmpeg open a local path, for reading or writing.
//
// Paths are handed to FFmpeg in their "file:" form with the protocol whitelist
// "file", so a name such as "http://host/x" or "concat:a|b" is only ever a local
// file name. Inputs additionally refuse the demuxers that follow names written
// inside a file (HLS and DASH playlists, concat scripts, IMF compositions, SDP)
// and any further open of a URL other than the input's own, so a media file
// cannot steer the engine to read anything but itself.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"

struct AVDictionary;
struct AVInputFormat;
struct AVIOContext;

namespace veltrane::media::ffmpeg {

// "file:" followed by the path's UTF-8 text.
std::string local_file_url(const std::filesystem::path& path);

// The name that opens the very file an open descriptor holds ("/proc/self/fd/N"),
// whatever its own name names by now; empty where the process cannot see its
// descriptors by name. Given to open_local_input like any path.
std::filesystem::path descriptor_read_path(int descriptor);

// The name a report shows for an input: for a descriptor_read_path name the
// name of the file it holds, any other name as it is.
std::filesystem::path shown_input_name(const std::filesystem::path& path);

struct LocalInputOptions {
  const AVInputFormat* format = nullptr;  // null: FFmpeg probes the container
  // Demuxer and format options; entries FFmpeg did not use are left in it, as
  // avformat_open_input does.
  AVDictionary** options = nullptr;
  // FFmpeg's interrupt callback (deadlines, cancellation); null for none.
  int (*interrupt)(void* opaque) = nullptr;
  void* interrupt_opaque = nullptr;
  // Opens a transport or program stream that ends inside a packet, which is
  // otherwise refused: for the repair of a recording, which checks every
  // picture it keeps itself.
  bool broken_off_packets = false;
};

// What open_local_input gives for a file whose own index or header names more
// than its data holds (cut_short_input.h): FFmpeg would read the part that is
// there as if it were the whole.
inline constexpr int kInputCutShort = -0x53545543;  // -MKTAG('C', 'U', 'T', 'S')

// Records that a request holds the file (`device`, `inode`) as it was at
// `bytes`, before its first read. A later open that finds that file cut short
// of its index is a change under the request, which the request's own check
// of its source names ("source changed ..."): the open then does not refuse it.
void note_held_input(std::uint64_t device, std::uint64_t inode, std::uint64_t bytes);

// Opens a local container for reading without probing its streams. Returns 0 and
// fills `input`, or a negative FFmpeg error and leaves `input` empty. Only a
// regular file (links followed) is handed to FFmpeg, which would block for ever
// on a FIFO without writer or read a device without end: a missing path gives
// AVERROR(ENOENT), a folder AVERROR(EISDIR), anything else AVERROR(EINVAL). A
// file cut short gives kInputCutShort. A Matroska file that goes on past its
// segment's declared end is read as if it ended there (find_matroska_segment_end);
// a second segment after it, or after a first of unknown size, is noted
// (chained_segments_left_out). One whose Cues name a Cluster where there is
// none (find_misplaced_cue) is read without them, by its blocks.
int open_local_input(FormatInputHandle& input, const std::filesystem::path& path,
                     const LocalInputOptions& options = {});

// A Matroska input read as its first segment only while a second one follows
// it (files joined end to end: a chained file): the input's name and the
// byte where the second segment begins.
struct ChainedSegment {
  std::filesystem::path input;
  std::int64_t at = 0;
};

// The chained segments open_local_input found in the inputs it opened in this
// process (a worker runs one request), each input once, in the order first
// opened: what the request's reading of them left out.
std::vector<ChainedSegment> chained_segments_left_out();

// "a second Matroska Segment after byte 165816 of input X (chained file) is not read"
std::string chained_segment_sentence(const ChainedSegment& chained);

// Why open_local_input (or the stream-information pass after it) gave `code` for `path`,
// as the end of a sentence about the path: "does not exist", "is a folder,
// not a file", "is not a regular file", "is cut short: ..." or "does not open
// as media: " and FFmpeg's text.
std::string local_input_fault(int code, const std::filesystem::path& path);

// The sentence a failure report carries about an input that did not open:
// "input PATH " and local_input_fault(code, path), with " (the file is empty)"
// where an empty file is why it holds no media; for a file cut short, what its
// index lists and where its data ends (cut_short_fault).
std::string local_input_failure(const std::filesystem::path& path, int code);

// The sentence of a source that a step (`failed_step`: "Could not open the
// source before verifying its frame mapping") could not open: a file cut short
// or broken off says only that, with its own way out; any other failure adds
// that the source may have gone.
std::string unopened_source_sentence(std::string_view failed_step, const std::filesystem::path& path, int code);

// open_local_input followed by avformat_find_stream_info, for callers that need
// every stream's parameters at once: 0, or a negative FFmpeg error with `input`
// left empty. `before_probe`, when given, sets reading flags on the opened
// input ahead of the probe. An unchanged MP4/MOV file probed before in this
// process gets that probe's results without a probe (stream_info_memo.h).
int open_local_input_with_streams(FormatInputHandle& input, const std::filesystem::path& path,
                                  const std::function<void(AVFormatContext& input)>& before_probe = {});

// Test seam for read failures and for changes made between two reads: while
// set, inputs opened by open_local_input call `hook` with their path before
// every read from their file (through FFmpeg's interrupt check, so also at its
// other checks); true fails that read with AVERROR_EXIT. An empty hook removes
// it; inputs opened before keep the hook they were opened with. An input opened
// through descriptor_read_path is named by the name its file had at the open.
using InputReadHook = std::function<bool(const std::filesystem::path& input)>;
void set_input_read_hook(InputReadHook hook);
// Whether a read hook is set: work that could read side by side reads one
// input after another instead, so the hook sees the reads in their order.
bool input_read_hook_set();

// Opens (creates or truncates) a local file for writing as an FFmpeg byte
// stream; release it with avio_closep. Returns 0 or a negative FFmpeg error.
int open_local_output(AVIOContext** io, const std::filesystem::path& path);

// Keeps every open a muxer makes by itself to local files.
int restrict_output_to_local_files(AVFormatContext* output);

// Opens the byte stream of a muxer context at a local path and keeps every
// further open by that muxer to local files. Returns 0 or a negative FFmpeg error.
int open_local_output(AVFormatContext* output, const std::filesystem::path& path);

}  // namespace veltrane::media::ffmpeg
