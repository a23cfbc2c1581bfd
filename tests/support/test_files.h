#pragma once
// Scratch folders and whole-file reads for tests.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"

namespace veltrane::test {

// A fresh private folder under the system temporary folder (its canonical
// path), removed with everything in it.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Writes `bytes` to the file `name` in the folder, replacing it; its path.
  std::filesystem::path write(const std::string& name, const std::string& bytes) const;
  // Names of the entries in the folder, sorted.
  std::vector<std::string> entries() const;

 private:
  std::filesystem::path path_;
};

// Every entry below `folder` by its relative name, sorted.
std::vector<std::string> folder_tree(const std::filesystem::path& folder);

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path);

// Writes `bytes` to `path`, replacing the file.
void write_file_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// Writes `bytes` over the start of `path` in place (the same file, nothing
// cut off) and then puts its last-write time back, as a copy in place that
// keeps times leaves a file: only its change time tells. Waits first until the
// file system's change clock has moved past the file's own change time, which
// it keeps in coarse ticks, so the rewrite is never within the same tick.
void rewrite_in_place_keeping_time(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// A Matroska file's bytes with its segment's size made unknown, as a recorder
// leaves it until it closes the file: its start then promises no more than it
// holds, so a head of it is a recording just begun, not a file cut short.
std::string with_unknown_segment_size(std::string mkv);

// A Matroska file's bytes with every CueClusterPosition of its Cues (the last
// Cues element in it) moved `by` bytes on: an index that names no Cluster
// where its Clusters begin. Unchanged where it has no Cues.
std::string with_cue_positions_moved(std::string mkv, int by);

// A Matroska file (its segment's size written in 8 bytes) cut where its
// `cluster`-th Cluster (from 0) begins, its segment's size ending there and
// its Info's Duration made a Void element: a file cut between Clusters whose
// header names no duration to compare. Empty where it has no such Cluster.
std::string cut_before_cluster(std::string mkv, std::size_t cluster);

// How a scripted release of a reserved name goes: the name is freed; freed
// and at once taken by another file holding kPlantedText; or refused.
enum class ReleaseScript { frees, planted, refused };
inline constexpr const char* kPlantedText = "the user's file";

// A release of the reserved file at `reserved` that follows `script` and
// counts its calls in `releases`.
platform::ReleaseReservation scripted_release(const std::filesystem::path& reserved, ReleaseScript script,
                                              int& releases);

}  // namespace veltrane::test
