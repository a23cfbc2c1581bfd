#pragma once
// MP4 and MOV with the movie box in front of the media data, put there after
// the muxer wrote it at the end. Where the file system inserts whole blocks at
// a file's start (platform::insert_file_front), the file type box and the
// movie go into them, followed by a "free" box over the old file type box,
// and the media data is never rewritten; elsewhere everything between the
// file type box and the movie moves up by the movie's size (ftyp, moov, then
// the rest as the muxer wrote it). Either way every track's chunk offsets
// move with the data ("co64" where one no longer fits 32 bits) and the old
// movie is cut off the file's end.

#include <cstdint>
#include <filesystem>
#include <string>

namespace veltrane::media::convert {

struct MovieInFront {
  bool passed = false;
  std::string failure;    // why the movie could not be moved
  bool inserted = false;  // placed in inserted blocks, the media data left unwritten
};

// Puts the movie box of the MP4 or MOV file at `path` (opened for reading and
// writing) in front of its first media data box; a file whose movie already
// leads, or that holds no media data box, is left as it is.
MovieInFront put_movie_in_front(const std::filesystem::path& path);

// Moves the bytes [from, from + length) of the open file `fd` by `delta`, as
// memmove does; false on a read or write error.
bool move_file_bytes(int fd, std::uint64_t from, std::uint64_t length, std::int64_t delta);

}  // namespace veltrane::media::convert
