#pragma once
// A container whose own index or header names more bytes than the file holds:
// an interrupted copy or download, a camera's full card. Its readers would
// deliver the part that is there, the last picture broken, as if it were the
// whole; they refuse it instead, naming what the index lists and where the
// data ends.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

struct AVFormatContext;
struct AVIOContext;

namespace veltrane::media::ffmpeg {

struct CutShortInput {
  std::string listed;       // what the index or header lists: "100 video pictures", "4.000 s"
  std::string data_end;     // where the data ends: "inside picture 60", "" when the header cannot tell
  std::int64_t file_bytes = 0;    // what the file holds
  std::int64_t needed_bytes = 0;  // what its index or header names
  enum class Told {
    index,           // the sample index tells
    header,          // the container's header
    moov_missing,    // an MP4 or MOV whose boxes all end in the file, no moov among them
    inside_packet,   // a transport or program stream ends inside a packet: data_end says where
    inside_element,  // a Matroska segment's declared size ends inside an element: data_end says where
    blocks_end,      // a Matroska segment's blocks end before the duration its Info names: data_end says where
    cues_past_end,   // a Matroska segment's Cues list Clusters at or past its end: listed says which
    // An MP4 or MOV whose boxes all lie whole in the file, its mdat among
    // them, or an AVI within its RIFF size, yet whose index places a sample
    // outside its media data: the index is damaged, no byte is missing.
    // listed says which index, data_end which sample.
    damaged_index,
  };
  Told told = Told::index;
};

// The cut `input` (just opened, nothing read after its header)
// shows, or none. Only what the container itself promises is compared with
// the file's size: the index its header gave the demuxer (the sample tables
// of MP4 and MOV, AVI's idx1), the sizes of an MP4 or MOV file's top-level
// boxes and of its moov and trak boxes, AVI's RIFF size, a Matroska
// segment's size (one that ends inside one of its own elements, read as a
// file ending at that size, is cut short too, as is one whose last blocks
// end before the duration its Info names, and one whose Cues, sound
// otherwise, list Clusters at or past its end). A transport or program stream,
// which has no index, is broken off where the file ends inside one of its
// packets (broken_off_packet.h), or where the last packet of a stream, its end
// unmarked in the bytes, does not decode while the ones before it do
// (broken_off_access_unit.h). An MP4 box sized to the end of the file, a Matroska
// segment of unknown size (a recording being written) promise nothing and are
// never cut short. An index placing a sample past the end of an MP4 or MOV
// file whose boxes all lie whole, or of an AVI whose RIFF size is its own, is
// damaged instead (Told::damaged_index).
std::optional<CutShortInput> find_cut_short_input(AVFormatContext* input);

// The cut the box sizes of an MP4, MOV or 3GP file (one beginning with its
// ftyp box) show, read through `io`: for a file FFmpeg does not open at all,
// its moov lying past the cut, or missing where every box before it is whole
// (a file cut where its trailing moov began, as when a camera loses power).
// None for any other file.
std::optional<CutShortInput> find_cut_short_boxes(AVIOContext* io);

// The cut a Matroska file's segment size shows, read through `io`: for a
// file FFmpeg does not open at all, its header declaring more than it holds
// (a file cut inside a large attachment ahead of its clusters), declaring an
// end inside one of its elements (its Tracks, its Tags) or ahead of its first
// Cluster. None for any other file and for a
// segment of unknown size.
std::optional<CutShortInput> find_cut_short_segment(AVIOContext* io);

// The byte just past a Matroska file's first segment, as its header declares
// it; none for any other file and for a segment of unknown size (a recording
// being written), which runs to the file's end. Bytes after a declared end (a
// careless concatenation, a recovery tool's leftovers) are no part of the
// segment, though FFmpeg's demuxer would read on into them and find pictures
// there again.
std::optional<std::int64_t> find_matroska_segment_end(AVFormatContext* input);

// Where a second Matroska segment begins when one follows `input`'s first at
// its declared end (`segment_end`, from find_matroska_segment_end), as files
// joined end to end leave it (chained files): its EBML header at that byte.
std::optional<std::int64_t> find_chained_segment(AVFormatContext* input, std::int64_t segment_end);

// Where a Matroska input's Cues name a Cluster inside its segment that is no
// Cluster there (a damaged index): the byte of one such; none for any
// other input. FFmpeg would seek to that byte, read on from the next Cluster
// it finds and lose the pictures between; such an input is read by its
// blocks alone.
std::optional<std::int64_t> find_misplaced_cue(AVFormatContext* input);

// Where a second Matroska segment begins after a first of unknown size (a
// live recording with another file's bytes appended): the first EBML header
// met walking the first segment's elements. None for any other input.
std::optional<std::int64_t> find_chained_segment_after_unknown_size(AVFormatContext* input);

// "is cut short: its index lists 100 video pictures, its data ends inside
// picture 60 (100000 of the 167616 bytes it needs)", or for a stream broken
// off inside a packet "breaks off inside a packet: ...", for a damaged MP4
// or MOV sample table "has a damaged sample table, not a file cut short:
// ...", the end of a sentence about the file.
std::string cut_short_fault(const CutShortInput& cut);

}  // namespace veltrane::media::ffmpeg
