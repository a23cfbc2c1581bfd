#include "project/project_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>

#include "core/comma_pieces.h"
#include "core/json_text.h"
#include "platform/descriptor.h"
#include "platform/files.h"
#include "project/journal_lines.h"
#include "project/json_members.h"

namespace veltrane::project {

namespace {

using Cuts = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Every writer starts a line with these bytes.
constexpr std::string_view line_start = "{\"op\":\"";
constexpr std::size_t tail_block_size = 64 * 1024;

std::string cut_words(std::uint64_t first, std::uint64_t end) {
  return "the cut " + std::to_string(first) + ":" + std::to_string(end);
}

// Why `snapshot` is no editor state of a source (a cut or chapter outside its
// frames, no source, no frames); empty when it is one.
std::string snapshot_fault(const EditSnapshot& snapshot) {
  if (snapshot.source_uuid.empty()) return "the snapshot names no source uuid";
  if (snapshot.frame_count == 0) return "the frame count is 0: a source without frames has no edit";
  if (!valid_project_audio_adjustment(snapshot.audio_gain_db, snapshot.audio_output_codec)) {
    return "the audio gain or output codec is not one an edit keeps";
  }
  const std::string count = std::to_string(snapshot.frame_count);
  for (const auto& [first, end] : snapshot.cuts) {
    if (first >= end) return cut_words(first, end) + " removes no frame: its end must lie after its first frame";
    if (end > snapshot.frame_count) {
      return cut_words(first, end) + " reaches past the frame count " + count + " of the source";
    }
  }
  for (const std::uint64_t chapter : snapshot.chapters) {
    if (chapter >= snapshot.frame_count) {
      return "the chapter at frame " + std::to_string(chapter) + " lies past the frame count " + count +
             " of the source";
    }
  }
  return {};
}

bool valid_snapshot(const EditSnapshot& snapshot) { return snapshot_fault(snapshot).empty(); }

std::string csv_values(const std::vector<std::uint64_t>& values) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ',';
    core::append_json_unsigned(text, values[i]);
  }
  return text;
}

std::string cut_text(const Cuts& cuts) {
  std::string text;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    if (i > 0) text += ',';
    core::append_json_unsigned(text, cuts[i].first);
    text += ':';
    core::append_json_unsigned(text, cuts[i].second);
  }
  return text;
}

// --- Appending -------------------------------------------------------------

// Reads exactly `count` bytes at `offset`; false on an error or an early end.
bool read_exactly(int fd, std::uint64_t offset, char* buffer, std::size_t count) {
  while (count > 0) {
    const ssize_t got = ::pread(fd, buffer, count, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer += got;
    offset += static_cast<std::uint64_t>(got);
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

// Offset just after the last line feed before `size` (0 when there is none),
// looking back no further than one line of the longest length allowed: a
// longer unfinished tail is no torn record, and a large file that is not a
// journal is never read whole. Empty when no line feed lies that close.
std::optional<std::uint64_t> last_line_start(int fd, std::uint64_t size) {
  std::vector<char> block(tail_block_size);
  const std::uint64_t floor = size > journal_line_limit + 1 ? size - (journal_line_limit + 1) : 0;
  std::uint64_t end = size;
  while (end > floor) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(end - floor, block.size()));
    if (!read_exactly(fd, end - count, block.data(), count)) return std::nullopt;
    for (std::size_t i = count; i > 0; --i) {
      if (block[i - 1] == '\n') return end - count + i;
    }
    end -= count;
  }
  if (floor > 0) return std::nullopt;
  return 0;
}

// Whether the file's first line is a whole journal record.
bool first_line_is_record(int fd, std::uint64_t size) {
  std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(size, journal_line_limit + 1)), '\0');
  if (!read_exactly(fd, 0, head.data(), head.size())) return false;
  const std::size_t end = head.find('\n');
  if (end == std::string::npos) return false;
  head.resize(end);
  if (!head.empty() && head.back() == '\r') head.pop_back();
  return head.starts_with(line_start) && core::json_field(head, "op").has_value();
}

enum class Tail { complete_record, torn_record, foreign, unreadable };

// What the unterminated bytes [from, size) are: a whole record a writer died
// before ending, a record cut short (or zero-filled by a crash), or bytes
// this format did not write. Only a journal is cut: a torn tail after the
// first line counts only when that line is a record, and a tail that is the
// whole file only when it begins as a record does.
Tail classify_tail(int fd, std::uint64_t from, std::uint64_t size) {
  const std::uint64_t length = size - from;
  if (length > journal_line_limit) return Tail::foreign;
  std::string head(static_cast<std::size_t>(length), '\0');
  if (!read_exactly(fd, from, head.data(), head.size())) return Tail::unreadable;
  if (core::json_field(head, "op")) return Tail::complete_record;
  // A tail shorter than the common start may be any cut of it.
  const std::size_t compared = std::min(head.size(), line_start.size());
  const bool record_start = std::string_view(head).substr(0, compared) == line_start.substr(0, compared);
  if (from == 0) return record_start ? Tail::torn_record : Tail::foreign;
  const bool torn = record_start || std::all_of(head.begin(), head.end(), [](char c) { return c == '\0'; });
  if (!torn) return Tail::foreign;
  return first_line_is_record(fd, size) ? Tail::torn_record : Tail::foreign;
}

// Opens the journal for appending, creating it when missing; `created` tells
// whether this call made it.
platform::Descriptor open_for_append(const std::filesystem::path& journal, bool& created) {
  // Read access for the tail check; O_NONBLOCK so a FIFO never blocks the open.
  constexpr int flags = O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(journal.c_str(), flags);
    if (fd >= 0 || errno != ENOENT) return platform::Descriptor(fd);
    fd = ::open(journal.c_str(), flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      created = true;
      return platform::Descriptor(fd);
    }
    if (errno != EEXIST) break;  // EEXIST: another writer made it first
  }
  return {};
}

bool lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

std::optional<std::uint64_t> regular_file_size(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

// Whether the open file still has a name.
bool linked(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_nlink > 0;
}

// Appends `line` (ending in a line feed) as one write, after ending or
// cutting off an unfinished last line. On any failure the file is cut back
// so that no part of the line stays, and `refusal` receives the sentence
// naming the journal and the cause.
bool append_line(const std::filesystem::path& journal, std::string_view line, std::string* refusal) {
  const std::string name = "journal " + journal.string();
  const auto refuse = [&](std::string why) {
    if (refusal) *refusal = name + " " + std::move(why);
    return false;
  };
  // The cause of the failed call just made, read before anything else runs.
  const auto failed = [&](std::string_view what) {
    const int code = errno;
    return refuse(std::string(what) + ": " + std::strerror(code));
  };
  bool created = false;
  platform::Descriptor file;
  // A journal this call finds unlinked once it holds the lock was made by a
  // writer whose append failed and who removed it again: open it anew.
  for (int attempt = 0; attempt < 3; ++attempt) {
    created = false;
    file = open_for_append(journal, created);
    if (!file.valid()) return failed("could not be opened");
    if (!regular_file_size(file.get())) return refuse("is not a regular file");
    if (!lock_exclusive(file.get())) return failed("could not be locked");  // released when the descriptor closes
    if (linked(file.get())) break;
  }
  const int fd = file.get();

  std::optional<std::uint64_t> size = regular_file_size(fd);
  if (!size) return refuse("is not a regular file");
  std::string bytes;
  char last = '\n';
  if (*size > 0 && !read_exactly(fd, *size - 1, &last, 1)) return refuse("could not be read");
  if (last != '\n') {
    const std::optional<std::uint64_t> start = last_line_start(fd, *size);
    if (!start) return refuse("ends in a line longer than any journal record");
    switch (classify_tail(fd, *start, *size)) {
      case Tail::complete_record:
        bytes.push_back('\n');
        break;
      case Tail::torn_record:
        if (::ftruncate(fd, static_cast<off_t>(*start)) != 0) return failed("could not be cut back to its last record");
        size = start;
        break;
      case Tail::foreign:
        return refuse("ends in an unfinished line that is no journal record");
      case Tail::unreadable:
        return refuse("could not be read");
    }
  }
  bytes += line;

  // A journal this call made goes again: a failed first append leaves no file.
  const auto cut_back = [&](std::string_view what) {
    const int code = errno;
    const std::string why = std::string(what) + ": " + std::strerror(code);
    if (created) {
      ::unlink(journal.c_str());
    } else if (::ftruncate(fd, static_cast<off_t>(*size)) == 0) {
      ::fdatasync(fd);
    }
    return refuse(why);
  };
  const ssize_t written = ::write(fd, bytes.data(), bytes.size());
  if (written < 0) return cut_back("could not be written");
  if (static_cast<std::size_t>(written) != bytes.size()) {
    errno = ENOSPC;  // a short write: the file system took only part of the line
    return cut_back("could not be written");
  }
  if (::fdatasync(fd) != 0) return cut_back("could not be synced");
  // A new journal's name must survive a crash too.
  if (created && !platform::sync_directory(journal.parent_path())) return cut_back("could not be synced");
  return true;
}

// --- Reading ---------------------------------------------------------------

std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> required_field(std::string_view line, std::string_view key) {
  return non_empty(core::json_field(line, key));
}

std::optional<std::vector<std::uint64_t>> parse_values(std::string_view text) {
  std::vector<std::uint64_t> values;
  const bool whole = core::for_each_comma_piece(text, [&](std::string_view piece) {
    const std::optional<std::uint64_t> value = core::parse_unsigned<std::uint64_t>(piece);
    if (value) values.push_back(*value);
    return value.has_value();
  });
  if (!whole) return std::nullopt;
  return values;
}

std::optional<Cuts> parse_cuts(std::string_view text, std::uint64_t frame_count) {
  Cuts cuts;
  const bool whole = core::for_each_comma_piece(text, [&](std::string_view piece) {
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos || piece.find(':', colon + 1) != std::string_view::npos) return false;
    const auto first = core::parse_unsigned<std::uint64_t>(piece.substr(0, colon));
    const auto end = core::parse_unsigned<std::uint64_t>(piece.substr(colon + 1));
    if (!first || !end || *first >= *end || *end > frame_count) return false;
    cuts.emplace_back(*first, *end);
    return true;
  });
  if (!whole) return std::nullopt;
  return cuts;
}

std::optional<bool> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// Plain or exponent notation with an optional '-', taking the whole text;
// "inf", "nan" and out-of-range values are refused.
std::optional<double> parse_gain(std::string_view text) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  const bool digits_only = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '.' || c == 'e' || c == 'E';
  });
  if (!digits_only) return std::nullopt;
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The keys of a snapshot line, read in one pass over it.
constexpr std::string_view snapshot_keys[] = {
    "op", "source_uuid", "frame_count", "scene_mode", "cuts", "streams", "chapters",
    "audio_offset_ms", "audio_adjustment_enabled", "audio_gain_db", "audio_output_codec"};

std::optional<EditSnapshot> snapshot_of_line(std::string_view line) {
  auto [op, uuid, frames, scene_mode, cuts, streams, chapters, offset, enabled, gain, codec] = [&] {
    std::vector<std::optional<std::string>> v = core::json_fields(line, snapshot_keys);
    return std::tuple(std::move(v[0]), non_empty(std::move(v[1])), non_empty(std::move(v[2])),
                      non_empty(std::move(v[3])), std::move(v[4]), std::move(v[5]), std::move(v[6]), std::move(v[7]),
                      std::move(v[8]), std::move(v[9]), std::move(v[10]));
  }();
  if (op != "edit_snapshot") return std::nullopt;
  if (!uuid || !frames || !scene_mode || !cuts || !streams || !chapters) return std::nullopt;

  EditSnapshot snapshot;
  snapshot.source_uuid = *uuid;
  const auto frame_count = core::parse_unsigned<std::uint64_t>(*frames);
  if (!frame_count || *frame_count == 0) return std::nullopt;
  snapshot.frame_count = *frame_count;
  auto cut_list = parse_cuts(*cuts, snapshot.frame_count);
  auto stream_list = parse_values(*streams);
  auto chapter_list = parse_values(*chapters);
  if (!cut_list || !stream_list || !chapter_list) return std::nullopt;
  snapshot.cuts = std::move(*cut_list);
  snapshot.streams = std::move(*stream_list);
  snapshot.chapters = std::move(*chapter_list);

  const auto scene = parse_bool(*scene_mode);
  if (!scene) return std::nullopt;
  snapshot.scene_mode = *scene;
  if (offset && !offset->empty()) {
    const auto value = core::parse_signed<std::int64_t>(*offset);
    if (!value) return std::nullopt;
    snapshot.audio_offset_ms = *value;
  }
  if (enabled) {
    const auto value = parse_bool(*enabled);
    if (!value) return std::nullopt;
    snapshot.audio_adjustment_enabled = *value;
  }
  if (gain) {
    const auto value = parse_gain(*gain);
    if (!value) return std::nullopt;
    snapshot.audio_gain_db = *value;
  }
  if (codec) snapshot.audio_output_codec = std::move(*codec);
  if (!valid_snapshot(snapshot)) return std::nullopt;
  return snapshot;
}

// Replays one line with a readable "op"; false for a malformed record.
bool replay_line(std::string_view line, std::string_view op, Project& project) {
  if (op == "add_segment") {
    const auto uuid = required_field(line, "source_uuid");
    const auto stream = core::json_field(line, "video_stream");
    const auto first = core::json_field(line, "first_display_frame");
    const auto end = core::json_field(line, "end_display_frame_exclusive");
    if (!uuid || !stream || !first || !end) return false;
    const auto stream_value = core::parse_unsigned<std::uint64_t>(*stream);
    const auto first_value = core::parse_unsigned<std::uint64_t>(*first);
    const auto end_value = core::parse_unsigned<std::uint64_t>(*end);
    if (!stream_value || !first_value || !end_value || *first_value >= *end_value) return false;
    project.segments.push_back({*uuid, *stream_value, *first_value, *end_value});
  } else if (op == "export_evidence") {
    const auto uuid = required_field(line, "source_uuid");
    const auto output = required_field(line, "output_uuid");
    const auto first = core::json_field(line, "first_frame");
    const auto end = core::json_field(line, "end_frame");
    const auto status = required_field(line, "status");
    if (!uuid || !output || !first || !end || !status) return false;
    const auto first_value = core::parse_unsigned<std::uint64_t>(*first);
    const auto end_value = core::parse_unsigned<std::uint64_t>(*end);
    if (!first_value || !end_value || *end_value < *first_value) return false;
    project.exports.push_back({*uuid, *output, *first_value, *end_value, *status});
  } else if (op == "audio_validation") {
    const auto status = required_field(line, "status");
    if (!status) return false;
    project.audio_validation_status = *status;
  }
  return true;
}

}  // namespace

bool ProjectJournal::append_edit_snapshot(const std::filesystem::path& journal, const EditSnapshot& snapshot,
                                          std::string* refusal) {
  if (std::string fault = snapshot_fault(snapshot); !fault.empty()) {
    if (refusal) *refusal = "The edit snapshot is not recorded: " + std::move(fault);
    return false;
  }
  std::string line;
  core::append_string_member(line, '{', "op", "edit_snapshot");
  core::append_string_member(line, ',', "source_uuid", snapshot.source_uuid);
  core::append_unsigned_member(line, ',', "frame_count", snapshot.frame_count);
  // The list texts hold only digits, ':' and ',', so they need no escaping.
  core::append_string_member(line, ',', "cuts", cut_text(snapshot.cuts));
  core::append_string_member(line, ',', "streams", csv_values(snapshot.streams));
  core::append_string_member(line, ',', "chapters", csv_values(snapshot.chapters));
  core::append_key(line, ',', "scene_mode");
  core::append_json_bool(line, snapshot.scene_mode);
  core::append_integer_member(line, ',', "audio_offset_ms", snapshot.audio_offset_ms);
  core::append_key(line, ',', "audio_adjustment_enabled");
  core::append_json_bool(line, snapshot.audio_adjustment_enabled);
  core::append_key(line, ',', "audio_gain_db");
  line += core::json_number(snapshot.audio_gain_db);
  core::append_string_member(line, ',', "audio_output_codec", snapshot.audio_output_codec);
  line += "}\n";
  return append_line(journal, line, refusal);
}

bool ProjectJournal::append_add_segment(const std::filesystem::path& journal, const KeptSegment& segment) {
  std::string line;
  core::append_string_member(line, '{', "op", "add_segment");
  append_segment_members(line, ',', segment);
  line += "}\n";
  return append_line(journal, line, nullptr);
}

bool ProjectJournal::append_export_evidence(const std::filesystem::path& journal, const ExportEvidence& evidence,
                                            std::string* refusal) {
  std::string line;
  core::append_string_member(line, '{', "op", "export_evidence");
  append_export_members(line, ',', evidence);
  line += "}\n";
  return append_line(journal, line, refusal);
}

bool ProjectJournal::append_audio_validation(const std::filesystem::path& journal, std::string_view status,
                                             std::string* refusal) {
  std::string line;
  core::append_string_member(line, '{', "op", "audio_validation");
  core::append_string_member(line, ',', "status", status);
  line += "}\n";
  return append_line(journal, line, refusal);
}

std::optional<EditSnapshot> ProjectJournal::latest_edit_snapshot(const std::filesystem::path& journal) {
  std::optional<EditSnapshot> latest;
  read_journal_lines(journal, [&](const JournalLine& line) {
    if (line.over_limit) return true;
    if (std::optional<EditSnapshot> snapshot = snapshot_of_line(line.text)) latest = std::move(snapshot);
    return true;
  });
  return latest;
}

bool ProjectJournal::recover(const std::filesystem::path& journal, Project& project) {
  bool replayed = true;
  const JournalRead read = read_journal_lines(journal, [&](const JournalLine& line) {
    if (line.over_limit) {
      replayed = false;
      return false;
    }
    const std::optional<std::string> op = core::json_field(line.text, "op");
    if (!op) {
      // A last line cut short by a writer that died is dropped.
      replayed = !line.ended_by_line_feed;
      return false;
    }
    replayed = replay_line(line.text, *op, project);
    return replayed;
  });
  if (read == JournalRead::not_opened || !replayed) return false;
  return project.valid();
}

JournalRead ProjectJournal::read_history(const std::filesystem::path& journal,
                                        const std::function<void(std::string_view record)>& visit) {
  return read_journal_lines(journal, [&](const JournalLine& line) {
    if (line.over_limit) return true;
    const std::optional<std::string> op = core::json_field(line.text, "op");
    if (op == "export_evidence" || op == "audio_validation") visit(line.text);
    return true;
  });
}

}  // namespace veltrane::project
