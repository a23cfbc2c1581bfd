/*
 * Rewrites an MP4 or MOV file in place so that its movie box comes before the media data.
 * put_movie_in_front opens the file and hands it to place, which maps the top-level boxes, loads
 * the movie and what follows it into memory, and then either inserts blocks at the start or shifts
 * the media data with move_file_bytes. Both ways rebuild the movie until its size agrees with the
 * distance moved, because a widened offset table makes the movie itself longer. Failed checks
 * throw Refused, which becomes the result's failure text.
 */
#include "media/convert/movie_in_front.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "media/convert/box_rewrite.h"
#include "media/foundation/bitstream/mp4_boxes.h"
#include "platform/files.h"

namespace veltrane::media::convert {
namespace {

using namespace box_rewrite;
using bitstream::mp4::fourcc;

Bytes read_bytes(int fd, std::uint64_t at, std::uint64_t count) {
  Bytes bytes(count);
  require(read_at(fd, at, bytes.data(), count), "the written file did not read");
  return bytes;
}

void write_bytes(int fd, std::uint64_t at, View bytes) {
  require(write_at(fd, at, bytes), "the file could not be written");
}

struct TopBox {
  std::uint32_t type = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

std::vector<TopBox> top_level(int fd, std::uint64_t file_size) {
  std::vector<TopBox> boxes;
  for (std::uint64_t at = 0; at < file_size;) {
    require(file_size - at >= 8, "the file ends inside a box header");
    const Bytes head = read_bytes(fd, at, std::min<std::uint64_t>(16, file_size - at));
    std::uint64_t size = read_be(head, 0, 4);
    // A 32-bit size of 1 means the real size follows the type as 64 bits, and 0 means the box
    // reaches to the file's end.
    if (size == 1) size = read_be(head, 8, 8);
    if (size == 0) size = file_size - at;
    // The lower bound also makes the walk advance by at least one header a turn, so it ends.
    require(size >= 8 && size <= file_size - at, "a top-level box runs past the file's end");
    boxes.push_back({static_cast<std::uint32_t>(read_be(head, 4, 4)), at, size});
    at += size;
  }
  return boxes;
}

bool holds_tables(std::uint32_t type) {
  return type == fourcc("moov") || type == fourcc("trak") || type == fourcc("mdia") || type == fourcc("minf") ||
         type == fourcc("stbl");
}

void append_box(Bytes& out, std::uint32_t type, View payload) {
  // 0xFFFFFFF7 plus the 8-byte header is 0xFFFFFFFF, the most a 32-bit size holds. No 64-bit size
  // is written, so a movie read with a 16-byte header loses 8 bytes here.
  require(payload.size() <= 0xFFFFFFF7u, "a box is too large");
  put_be(out, payload.size() + 8, 4);
  put_be(out, type, 4);
  out.insert(out.end(), payload.begin(), payload.end());
}

// A chunk-offset table ("stco" or "co64") with every offset moved by
// `delta`, written as "co64" where one no longer fits 32 bits.
void append_moved_offsets(Bytes& out, bool wide, View payload, std::uint64_t delta) {
  const std::size_t width = wide ? 8 : 4;
  const std::uint64_t count = read_be(payload, 4, 4);
  // Dividing the bytes present, instead of multiplying the count, cannot overflow, and it bounds
  // the vector allocated next.
  require(count <= (payload.size() - 8) / width, "a chunk-offset table is cut short");
  std::vector<std::uint64_t> offsets(count);
  for (std::uint64_t i = 0; i < count; ++i) offsets[i] = read_be(payload, 8 + i * width, width) + delta;
  // Entries share one width, so a single offset past 32 bits widens the whole table: 0xFFFFFF00
  // moved by 0x200 becomes 0x100000100, and a table of 1000 entries grows by 4000 bytes.
  const bool moved_wide = wide || std::any_of(offsets.begin(), offsets.end(), [](std::uint64_t o) { return o > 0xFFFFFFFFu; });
  Bytes table(payload.begin(), payload.begin() + 4);  // version and flags
  put_be(table, count, 4);
  for (const std::uint64_t offset : offsets) put_be(table, offset, moved_wide ? 8 : 4);
  append_box(out, moved_wide ? fourcc("co64") : fourcc("stco"), table);
}

// The box `type` with `payload`, its chunk offsets moved by `delta`; a
// container's bytes after its last child (QuickTime's zero terminator) stay.
void append_moved(Bytes& out, std::uint32_t type, View payload, std::uint64_t delta) {
  if (type == fourcc("stco") || type == fourcc("co64")) {
    append_moved_offsets(out, type == fourcc("co64"), payload, delta);
    return;
  }
  // Boxes off the path to the offset tables are copied as they are; those on it are rebuilt from
  // their children, so their sizes follow a table that grew.
  if (!holds_tables(type)) {
    append_box(out, type, payload);
    return;
  }
  Bytes inner;
  View tail;
  for (const Child& child : split(payload, &tail)) {
    append_moved(inner, child.type, child.payload, delta);
  }
  inner.insert(inner.end(), tail.begin(), tail.end());
  append_box(out, type, inner);
}

Bytes moved_movie(View movie_payload, std::uint64_t delta) {
  Bytes out;
  append_moved(out, fourcc("moov"), movie_payload, delta);
  return out;
}

MovieInFront place(int fd) {
  struct stat status {};
  require(::fstat(fd, &status) == 0, "the written file's size is unknown");
  const auto file_size = static_cast<std::uint64_t>(status.st_size);
  const std::vector<TopBox> boxes = top_level(fd, file_size);
  const auto is = [](std::uint32_t type) { return [type](const TopBox& box) { return box.type == type; }; };
  require(std::count_if(boxes.begin(), boxes.end(), is(fourcc("moov"))) == 1, "the file holds no single movie box");
  require(std::none_of(boxes.begin(), boxes.end(), is(fourcc("moof"))), "the file is fragmented");
  const TopBox movie = *std::find_if(boxes.begin(), boxes.end(), is(fourcc("moov")));
  const auto media = std::find_if(boxes.begin(), boxes.end(), is(fourcc("mdat")));
  MovieInFront result;
  result.passed = true;
  if (media == boxes.end() || movie.offset < media->offset) return result;

  const std::uint64_t file_type = boxes.front().type == fourcc("ftyp") ? boxes.front().size : 0;
  // These parts are loaded before the file changes: inserted blocks shift their positions, and the
  // move without insertion overwrites the old movie.
  const Bytes head = read_bytes(fd, 0, file_type);
  const Bytes movie_bytes = read_bytes(fd, movie.offset, movie.size);
  const View payload = View(movie_bytes).subspan(read_be(movie_bytes, 0, 4) == 1 ? 16 : 8);
  const std::uint64_t movie_end = movie.offset + movie.size;
  require(file_size - movie_end <= (16u << 20), "too much follows the movie box");
  const Bytes after_movie = read_bytes(fd, movie_end, file_size - movie_end);

  // Blocks inserted in front: the file type box, the movie moved by all of
  // them and a "free" box of at least its header. The inserted length only
  // ever grows, so the movie's size (its offsets' width) settles.
  std::uint64_t inserted = 0;
  Bytes written = moved_movie(payload, 0);
  // With a 32-byte file type box and a 10000-byte movie, 10040 bytes are needed. If 12288 are
  // inserted, the movie is rebuilt for that distance; should wider tables bring it to 13000, 13040
  // are needed and another 752 are asked for.
  for (int attempt = 0;; ++attempt) {
    const std::uint64_t needed = file_type + written.size() + 8;
    if (inserted >= needed) break;
    require(attempt < 4, "the movie box's size does not settle");
    const platform::FrontInsertion insertion = platform::insert_file_front(fd, needed - inserted);
    if (insertion.outcome == platform::FrontInsertion::Outcome::unsupported) {
      // The way without insertion works from the original positions, so it is open only while
      // nothing has been inserted.
      require(inserted == 0, "the file system stopped inserting blocks");
      break;
    }
    if (insertion.outcome == platform::FrontInsertion::Outcome::failed) {
      throw Refused{"blocks could not be inserted at the file's start: " + insertion.error};
    }
    inserted += insertion.bytes;
    written = moved_movie(payload, inserted);
  }

  if (inserted > 0) {
    // [0, inserted) reads as zeros; the old file follows it unchanged.
    write_bytes(fd, 0, head);
    write_bytes(fd, file_type, written);
    const std::uint64_t free_at = file_type + written.size();
    // With 12288 bytes inserted, a 32-byte file type box and a 10000-byte movie, the free box
    // starts at 10032 and takes 2288 bytes, ending at 12320 where the old file type box ends.
    const std::uint64_t free_size = inserted + file_type - free_at;  // up to the old file type box's end
    require(free_size <= 0xFFFFFFFFu, "the inserted blocks are too large");
    Bytes free_header;
    put_be(free_header, free_size, 4);
    put_be(free_header, fourcc("free"), 4);
    write_bytes(fd, free_at, free_header);
    // The trailing bytes take the old movie's place, and the cut below removes what remains after
    // them.
    write_bytes(fd, inserted + movie.offset, after_movie);
    require(::ftruncate(fd, static_cast<off_t>(inserted + movie.offset + after_movie.size())) == 0,
            "the file could not be cut to its size");
    result.inserted = true;
    return result;
  }

  // No insertion: what lies between the file type box and the movie moves up
  // by the movie's size, settled with its offsets' width.
  std::uint64_t delta = movie.size;
  for (int attempt = 0;; ++attempt) {
    // A 10000-byte movie that comes out as 10400 is rebuilt for a move of 10400. Size and distance
    // must be equal, or the offsets would miss the data and the gap would not fit the movie.
    written = moved_movie(payload, delta);
    if (written.size() == delta) break;
    require(attempt < 4, "the movie box's size does not settle");
    delta = written.size();
  }
  // This has to come before the movie is written, which lands on the first bytes of this range.
  require(move_file_bytes(fd, file_type, movie.offset - file_type, static_cast<std::int64_t>(delta)),
          "the media data could not be moved");
  write_bytes(fd, file_type, written);
  write_bytes(fd, movie.offset + delta, after_movie);
  require(::ftruncate(fd, static_cast<off_t>(movie.offset + delta + after_movie.size())) == 0,
          "the file could not be cut to its size");
  return result;
}

}  // namespace

// Copies through a buffer of at most 4 MiB, so source and target may overlap. Moving 10 MiB up by
// 1 MiB takes the blocks at 6, 2 and 0 MiB in that order, the last one 2 MiB long. After an error,
// the blocks already copied stay at their new place.
bool move_file_bytes(int fd, std::uint64_t from, std::uint64_t length, std::int64_t delta) {
  if (delta == 0 || length == 0) return true;
  constexpr std::uint64_t kBlock = 4 << 20;
  Bytes block(std::min(kBlock, length));
  const auto distance = static_cast<std::uint64_t>(delta > 0 ? delta : -delta);
  for (std::uint64_t done = 0; done < length;) {
    const std::uint64_t count = std::min(kBlock, length - done);
    // Upwards from the end, downwards from the start: no block overwrites bytes still to be read.
    const std::uint64_t at = delta > 0 ? from + length - done - count : from + done;
    const std::uint64_t to = delta > 0 ? at + distance : at - distance;
    if (!read_at(fd, at, block.data(), count) || !write_at(fd, to, View(block).first(count))) return false;
    done += count;
  }
  return true;
}

MovieInFront put_movie_in_front(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return {.failure = "the written file did not open to move its movie box"};
  MovieInFront result;
  try {
    result = place(fd);
  } catch (const Refused& refused) {
    result = {.failure = refused.why};
  } catch (const std::bad_alloc&) {
    result = {.failure = "the movie box did not fit in memory"};
  }
  ::close(fd);
  return result;
}

}  // namespace veltrane::media::convert
