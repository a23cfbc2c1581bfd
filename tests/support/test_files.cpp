/*
 * Gives tests a temporary folder that removes itself, whole-file reading and writing, and prepared
 * special cases: changed bytes under unchanged access and modification times, a release callback
 * with a scripted outcome, and altered Matroska data. The Matroska helpers find elements by their
 * ID bytes and overwrite fields at their old width, so offsets in the remaining bytes stay valid.
 * When the structure they need is not found, the with_ helpers return the input unchanged and
 * cut_before_cluster returns an empty string.
 */
#include "tests/support/test_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace veltrane::test {

namespace fs = std::filesystem;

// mkdtemp replaces the X's in the string it is given, so the pattern must be writable and holds
// the real name afterwards. canonical then resolves any symbolic links in the temporary path.
ScratchFolder::ScratchFolder() {
  std::string pattern = (fs::temp_directory_path() / "veltrane-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
  path_ = fs::canonical(pattern);
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

fs::path ScratchFolder::write(const std::string& name, const std::string& bytes) const {
  const fs::path path = path_ / name;
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Directory iteration has no defined order; sorting gives tests a fixed list to compare.
std::vector<std::string> ScratchFolder::entries() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> folder_tree(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be opened reads as an empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

namespace {

struct timespec change_time(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path.string());
  return info.st_ctim;
}

bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

// Leaves the change time, which utimensat cannot set to a chosen value, as the timestamp that
// shows the rewrite. The file is opened without truncation, so it stays the same inode, and the
// old tail remains when `bytes` is shorter.
void rewrite_in_place_keeping_time(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) throw std::runtime_error("cannot stat " + path.string());
  // A sibling touched until its change time passes the file's: the next change is a tick later.
  const fs::path tick = path.string() + ".tick";
  do {
    write_file_bytes(tick, {0});
  } while (!later(change_time(tick), before.st_ctim));
  fs::remove(tick);
  {
    // The inner block closes the stream before the times are restored; a flush after utimensat
    // would move the modification time again.
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("cannot set times");
}

// The callback copies the path and script but holds `releases` by reference, so the counter must
// outlive it. A refused release is counted too and leaves the file; a planted one puts new content
// at the same path and still reports success.
platform::ReleaseReservation scripted_release(const std::filesystem::path& reserved, ReleaseScript script,
                                              int& releases) {
  return [reserved, script, &releases] {
    ++releases;
    if (script == ReleaseScript::refused) return false;
    std::filesystem::remove(reserved);
    if (script == ReleaseScript::planted) {
      const std::string text = kPlantedText;
      write_file_bytes(reserved, std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    return true;
  };
}

std::string with_unknown_segment_size(std::string mkv) {
  const std::size_t segment = mkv.find("\x18\x53\x80\x67");
  if (segment == std::string::npos || segment + 4 >= mkv.size()) return mkv;
  const auto first = static_cast<unsigned char>(mkv[segment + 4]);
  std::size_t length = 1;
  while (length < 8 && (first & (0x80u >> (length - 1))) == 0) ++length;
  // An EBML size with all value bits set means unknown. The width is kept: a size starting with
  // 0x01 has 8 bytes and becomes 01 followed by seven FF; one starting with 0x40 has 2 and becomes
  // 7F FF.
  mkv[segment + 4] = static_cast<char>(first | ((0x80u >> (length - 1)) - 1));
  for (std::size_t i = 1; i < length; ++i) mkv[segment + 4 + i] = '\xff';
  return mkv;
}

namespace {

// A Matroska element number at `at`: its value (the length marker kept for an
// ID) and its length; length 0 where it runs past the bytes.
std::pair<std::uint64_t, std::size_t> ebml_number(const std::string& bytes, std::size_t at, bool id) {
  if (at >= bytes.size()) return {0, 0};
  const auto first = static_cast<unsigned char>(bytes[at]);
  std::size_t length = 1;
  while (length < 8 && (first & (0x80u >> (length - 1))) == 0) ++length;
  if (at + length > bytes.size()) return {0, 0};
  // A size loses its marker bit: 0x84 gives 4, and 40 02 gives 2. An ID keeps it, so 0xBB stays
  // 0xBB.
  std::uint64_t value = id ? first : (first & ((0x80u >> (length - 1)) - 1));
  for (std::size_t i = 1; i < length; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return {value, length};
}

// Adds `by` to each CueClusterPosition among the elements in [at, end).
void move_cue_positions(std::string& mkv, std::size_t at, std::size_t end, int by) {
  while (at < end) {
    const auto [id, id_length] = ebml_number(mkv, at, true);
    const auto [size, size_length] = ebml_number(mkv, at + id_length, false);
    if (id_length == 0 || size_length == 0) return;
    const std::size_t data = at + id_length + size_length;
    if (id == 0xBB || id == 0xB7) move_cue_positions(mkv, data, data + size, by);  // CuePoint, CueTrackPositions
    if (id == 0xF1) {
      std::uint64_t position = 0;
      for (std::size_t i = 0; i < size; ++i) position = (position << 8) | static_cast<unsigned char>(mkv[data + i]);
      // A negative `by` wraps to a large unsigned number, and adding that modulo 2^64 subtracts.
      position += static_cast<std::uint64_t>(static_cast<std::int64_t>(by));
      // Written back big-endian in the same number of bytes: 00 FF moved by 1 becomes 01 00.
      for (std::size_t i = size; i > 0; --i, position >>= 8) mkv[data + i - 1] = static_cast<char>(position & 0xFF);
    }
    at = data + size;
  }
}

}  // namespace

std::string with_cue_positions_moved(std::string mkv, int by) {
  // Searches from the end because a seek entry near the start of a Matroska file can hold the same
  // four ID bytes.
  const std::size_t cues = mkv.rfind("\x1C\x53\xBB\x6B");
  if (cues == std::string::npos) return mkv;
  const auto [size, size_length] = ebml_number(mkv, cues + 4, false);
  if (size_length == 0) return mkv;
  const std::size_t data = cues + 4 + size_length;
  move_cue_positions(mkv, data, std::min<std::size_t>(mkv.size(), data + size), by);
  return mkv;
}

std::string cut_before_cluster(std::string mkv, std::size_t cluster) {
  const std::size_t segment = mkv.find("\x18\x53\x80\x67");
  // Only an 8-byte Segment size (first byte 0x01) is accepted: 4 ID bytes and 8 size bytes put the
  // first child at segment + 12.
  if (segment == std::string::npos || segment + 12 > mkv.size() || mkv[segment + 4] != '\x01') return {};
  // The top-level elements from the segment's first one to the Cluster asked
  // for, the Info's Duration among them.
  std::size_t at = segment + 12;
  std::size_t seen = 0;
  std::size_t duration = std::string::npos;
  std::size_t duration_bytes = 0;
  while (at < mkv.size()) {
    const auto [id, id_length] = ebml_number(mkv, at, true);
    const auto [size, size_length] = ebml_number(mkv, at + id_length, false);
    if (id_length == 0 || size_length == 0) return {};
    // `seen` advances at Clusters alone, since && stops at other IDs. `cluster` counts from 0:
    // with 2, the walk ends at the third Cluster, leaving `at` on its ID.
    if (id == 0x1F43B675 && seen++ == cluster) break;
    const std::size_t data = at + id_length + size_length;
    for (std::size_t inner = data; id == 0x1549A966 && inner < data + size;) {  // Info
      const auto [child, child_length] = ebml_number(mkv, inner, true);
      const auto [child_size, child_size_length] = ebml_number(mkv, inner + child_length, false);
      if (child_length == 0 || child_size_length == 0) return {};
      if (child == 0x4489) {
        duration = inner;
        duration_bytes = child_length + child_size_length + child_size;
      }
      inner += child_length + child_size_length + child_size;
    }
    at = data + size;
  }
  // Gives up if the Cluster or the Duration was not met. The limit is 126 because 127 in a 1-byte
  // size would set all value bits and mean unknown.
  if (at >= mkv.size() || duration == std::string::npos || duration_bytes - 2 > 126) return {};
  mkv.resize(at);
  std::uint64_t size = at - (segment + 12);
  // The first size byte keeps its 0x01 marker; the other seven take the new length, lowest byte
  // last, so the Segment ends exactly at the cut.
  for (std::size_t i = 7; i >= 1; --i, size >>= 8) mkv[segment + 4 + i] = static_cast<char>(size & 0xFF);
  // A Duration of 2 ID bytes, 1 size byte and 8 data bytes is 11 long, so the Void's size is 9,
  // stored as 0x89. Being equally long, it moves nothing after it.
  mkv[duration] = '\xEC';  // Void, a 1-byte size over the rest
  mkv[duration + 1] = static_cast<char>(0x80 | (duration_bytes - 2));
  std::fill(mkv.begin() + static_cast<std::ptrdiff_t>(duration + 2),
            mkv.begin() + static_cast<std::ptrdiff_t>(duration + duration_bytes), '\0');
  return mkv;
}

}  // namespace veltrane::test
