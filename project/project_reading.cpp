/*
 * Turns the text of a saved project into a Project, or into one sentence saying why it cannot, and
 * draws from it the edit to open. A strict reader passes over the text once, and each object must
 * hold exactly the members of its list. A single fault string travels down through all the nested
 * readers, and the innermost reader to fail words it. The file reader puts the file's name in
 * front of that sentence, and the edit reader passes it on as its refusal. The last functions
 * judge whether the edit cuts from one usable source.
 */
#include "project/project_reading.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <limits>
#include <system_error>

#include "core/json_reader.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "platform/files.h"

namespace veltrane::project {

namespace {

using core::JsonReader;

// Keeps the first fault said (the innermost one); always false, for returning.
bool note_fault(std::string& fault, std::string text) {
  // A failure is noted again at each level on its way out, so the order of calls decides the
  // wording. When a segment's "video_stream" is a string, its value is named first; the later "a
  // segment's object does not read" and the sentence about "segments" find `fault` filled and
  // change nothing.
  if (fault.empty()) fault = std::move(text);
  return false;
}

std::string quoted_name(std::string_view name) {
  std::string quoted(1, '"');
  quoted += name;
  quoted += '"';
  return quoted;
}

// One object whose members are exactly `names`, each once, in any order;
// `read(name)` reads the value after each. `owner` names the object in faults
// ("" for the project itself, "a source's ", ...).
template <std::size_t N, typename Read>
bool read_object(JsonReader& reader, const std::array<std::string_view, N>& names, std::string_view owner,
                 std::string& fault, Read&& read) {
  // One bit for each entry of `names`, at the same index. It serves both the check for duplicates
  // during the read and the check for missing members after it.
  std::bitset<N> seen;
  const bool whole = reader.object([&](std::string_view name) {
    const auto at = std::find(names.begin(), names.end(), name);
    if (at == names.end()) {
      return note_fault(fault, std::string(owner) + "member " + quoted_name(name) + " is not one of the format");
    }
    const std::size_t index = static_cast<std::size_t>(at - names.begin());
    // Checked before the value is read, so a second "sources" is refused before its elements could
    // be appended to those of the first.
    if (seen[index]) return note_fault(fault, std::string(owner) + "member " + quoted_name(name) + " appears twice");
    seen[index] = true;
    if (read(name)) return true;
    return note_fault(fault, "the value of " + std::string(owner) + "member " + quoted_name(name) + " does not read");
  });
  // Covers text that is no object at all or breaks between members. If a member failed, its own
  // sentence is already in `fault` and stays.
  if (!whole) {
    return note_fault(fault, owner.empty() ? std::string("it is not one JSON object")
                                           : std::string(owner) + "object does not read");
  }
  // The first absent name in the order of `names` is reported, wherever the gap lies in the text.
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i]) return note_fault(fault, std::string(owner) + "member " + quoted_name(names[i]) + " is missing");
  }
  return true;
}

bool read_string(JsonReader& reader, std::string& target) {
  std::optional<std::string> value = reader.string();
  if (!value) return false;
  target = std::move(*value);
  return true;
}

bool read_unsigned(JsonReader& reader, std::uint64_t& target) {
  const std::optional<std::uint64_t> value = reader.unsigned_integer();
  if (value) target = *value;
  return value.has_value();
}

bool read_int32(JsonReader& reader, std::int32_t& target) {
  const std::optional<std::int64_t> value = reader.integer();
  // The range is checked on the 64-bit value, before the cast could change it: 2147483647 is taken
  // and 2147483648 is refused, not wrapped to a negative number.
  if (!value || *value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max())
    return false;
  target = static_cast<std::int32_t>(*value);
  return true;
}

bool read_bool(JsonReader& reader, bool& target) {
  const std::optional<bool> value = reader.boolean();
  if (value) target = *value;
  return value.has_value();
}

// The list is counted first and held once at its size: a list of one-digit
// numbers takes four times its text as 64-bit values, and a vector grown by
// doubling would hold up to three times that while it grows.
bool read_unsigned_list(JsonReader& reader, std::vector<std::uint64_t>& target) {
  target.reserve(target.size() + reader.unsigned_list_size());
  // The element is appended before its value is read, so a failed read leaves an extra 0 at the
  // end of `target`. That does no harm here because parse_project_text hands out no project after
  // a failure; another caller would have to drop the list itself.
  return reader.array([&] { return read_unsigned(reader, target.emplace_back()); });
}

bool read_optional_unsigned(JsonReader& reader, std::optional<std::uint64_t>& target) {
  // A null leaves `target` as it was, which is empty in a fresh project. That keeps "no selection"
  // apart from a selection at frame 0.
  if (reader.null()) return true;
  return read_unsigned(reader, target.emplace());
}

// In the readers that use these four lists, the last name has no test of its own and is handled by
// the final return. A name added here without a branch in its reader would be read into that last
// member. Every name is also required, so adding one makes files without it unreadable.
constexpr std::array<std::string_view, 8> source_members = {
    "source_uuid",       "canonical_path", "audio_stream",   "audio_time_base_num",
    "audio_time_base_den", "audio_sample_rate", "audio_channels", "selected_streams"};
constexpr std::array<std::string_view, 4> segment_members = {"source_uuid", "video_stream", "first_display_frame",
                                                             "end_display_frame_exclusive"};
constexpr std::array<std::string_view, 5> export_members = {"source_uuid", "output_uuid", "first_frame", "end_frame",
                                                            "status"};
constexpr std::array<std::string_view, 15> project_members = {
    "schema",          "sources",           "segments",
    "exports",         "chapter_markers",   "scene_mode",
    "audio_offset_ms", "journal_path",      "audio_validation_status",
    "audio_adjustment_enabled", "audio_gain_db", "audio_output_codec",
    "selection_start", "selection_end",     "output_profile_id"};

bool read_source(JsonReader& reader, std::string& fault, ProjectSource& source) {
  return read_object(reader, source_members, "a source's ", fault, [&](std::string_view name) {
    if (name == "source_uuid") return read_string(reader, source.source_uuid);
    if (name == "canonical_path") return read_string(reader, source.canonical_path);
    if (name == "audio_stream") return read_unsigned(reader, source.audio_stream);
    if (name == "audio_time_base_num") return read_int32(reader, source.audio_time_base_num);
    if (name == "audio_time_base_den") return read_int32(reader, source.audio_time_base_den);
    if (name == "audio_sample_rate") return read_int32(reader, source.audio_sample_rate);
    if (name == "audio_channels") return read_int32(reader, source.audio_channels);
    return read_unsigned_list(reader, source.selected_streams);
  });
}

bool read_segment(JsonReader& reader, std::string& fault, KeptSegment& segment) {
  return read_object(reader, segment_members, "a segment's ", fault, [&](std::string_view name) {
    if (name == "source_uuid") return read_string(reader, segment.source_uuid);
    if (name == "video_stream") return read_unsigned(reader, segment.video_stream);
    if (name == "first_display_frame") return read_unsigned(reader, segment.first_display_frame);
    return read_unsigned(reader, segment.end_display_frame_exclusive);
  });
}

bool read_export(JsonReader& reader, std::string& fault, ExportEvidence& evidence) {
  return read_object(reader, export_members, "an export's ", fault, [&](std::string_view name) {
    if (name == "source_uuid") return read_string(reader, evidence.source_uuid);
    if (name == "output_uuid") return read_string(reader, evidence.output_uuid);
    if (name == "first_frame") return read_unsigned(reader, evidence.first_frame);
    if (name == "end_frame") return read_unsigned(reader, evidence.end_frame);
    return read_string(reader, evidence.status);
  });
}

template <typename Element, typename Read>
bool read_list(JsonReader& reader, std::vector<Element>& target, Read&& read) {
  // Each element is built in place at the end of the list and filled there, so no finished element
  // is copied. A failing element stays behind half filled, and the project is then discarded as a
  // whole.
  return reader.array([&] { return read(target.emplace_back()); });
}

// Reads the value of one top-level member. A plain false leaves the wording to read_object, which
// names the member; only the schema and the nested objects put a more exact sentence into `fault`
// first.
bool read_project_member(JsonReader& reader, std::string_view name, std::string& fault, Project& project) {
  if (name == "schema") {
    std::string schema;
    if (!read_string(reader, schema)) return false;
    // Members may come in any order, so the schema is judged only when it is met. A file of
    // another schema that has an unknown member before it is refused for that member instead.
    if (schema != "project-v1") {
      return note_fault(fault, "its schema is " + core::json_quote(schema) + ", not \"project-v1\"");
    }
    return true;
  }
  if (name == "sources") {
    return read_list(reader, project.sources, [&](ProjectSource& s) { return read_source(reader, fault, s); });
  }
  if (name == "segments") {
    return read_list(reader, project.segments, [&](KeptSegment& s) { return read_segment(reader, fault, s); });
  }
  if (name == "exports") {
    return read_list(reader, project.exports, [&](ExportEvidence& e) { return read_export(reader, fault, e); });
  }
  if (name == "chapter_markers") return read_unsigned_list(reader, project.chapter_markers);
  if (name == "scene_mode") return read_bool(reader, project.scene_mode);
  if (name == "audio_offset_ms") {
    const std::optional<std::int64_t> offset = reader.integer();
    if (offset) project.audio_offset_ms = *offset;
    return offset.has_value();
  }
  if (name == "journal_path") return read_string(reader, project.journal_path);
  if (name == "audio_validation_status") return read_string(reader, project.audio_validation_status);
  if (name == "audio_adjustment_enabled") return read_bool(reader, project.audio_adjustment_enabled);
  if (name == "audio_gain_db") {
    // The writer stores a gain that is not finite as null.
    if (reader.null()) {
      // NaN keeps a stored null distinct from a real gain of 0.
      project.audio_gain_db = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    const std::optional<double> gain = reader.number();
    if (gain) project.audio_gain_db = *gain;
    return gain.has_value();
  }
  if (name == "audio_output_codec") return read_string(reader, project.audio_output_codec);
  if (name == "selection_start") return read_optional_unsigned(reader, project.selection_start);
  if (name == "selection_end") return read_optional_unsigned(reader, project.selection_end);
  return read_string(reader, project.output_profile_id);
}

// The text stops inside an open object, list or string: the end of the file
// is missing, not a value wrong.
bool ends_inside(std::string_view text) {
  // Counts open brackets outside strings without matching their kinds, which is enough to tell a
  // cut text from a wrong one. `{"a":[1` ends at depth 2 and counts as cut short, while `{"a":x}`
  // ends at depth 0 and does not.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in `\"` does not close the string. A text that
        // stops right after the backslash ends the loop with the string still open.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // The depth is unsigned, so the branch below lowers it only above 0; a stray closing bracket
      // would otherwise wrap it to a huge value and make the text look cut short.
      ++depth;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return in_string || depth > 0;
}

// Why the file at `path` could not be read whole, asked after the read failed.
std::string unreadable_cause(const std::filesystem::path& path) {
  // Each answer is the rest of a sentence that begins with the file's name. The kind of file is
  // asked first, then the size, with an error code so that a file gone by now does not throw; what
  // neither explains gets the general wording.
  std::string fault = core::regular_file_fault(path);
  if (!fault.empty()) return fault;
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (!error && size > project_file_limit) {
    return "holds " + std::to_string(size) + " bytes, more than the " + std::to_string(project_file_limit) +
           " a project may hold";
  }
  return "cannot be read";
}

}  // namespace

// Checks the form of the text, not the sense of the project: Project::valid is not asked, so a
// segment from frame 5 to frame 5 is read without complaint. `fault` is written only on failure.
std::optional<Project> parse_project_text(std::string_view text, std::string* fault) {
  std::string why;
  Project project;
  JsonReader reader(text);
  bool read = false;
  if (text.empty()) {
    why = "it is empty";
  } else {
    read = read_object(reader, project_members, "", why,
                       [&](std::string_view name) { return read_project_member(reader, name, why, project); });
    if (read) {
      // White space after the object is allowed, such as the line feed that save_atomic adds;
      // anything else is refused.
      reader.skip_white_space();
      if (!reader.finished()) read = note_fault(why, "other bytes follow its object");
    } else if (text.front() == '{' && ends_inside(text)) {
      // Assigned directly, not through note_fault, because the failed read has already left a
      // sentence about the spot where the text stopped. The missing end is the real cause and must
      // replace it.
      why = "its text ends inside the project object after " + std::to_string(text.size()) +
            " bytes: the file is cut short";
    }
  }
  if (!read) {
    if (fault) *fault = std::move(why);
    return std::nullopt;
  }
  return project;
}

SavedProject read_saved_project(const std::filesystem::path& path) {
  SavedProject saved;
  const std::string named = "project file " + path.string() + " ";
  std::optional<std::string> text = platform::read_regular_file(path, project_file_limit);
  if (!text) {
    saved.refusal = named + unreadable_cause(path);
    return saved;
  }
  // The text is stored before it is parsed, so it is there for the caller even when the project is
  // refused. `refusal` stays empty exactly when `project` holds a value.
  saved.text = std::move(*text);
  std::string fault;
  saved.project = parse_project_text(saved.text, &fault);
  if (!saved.project) saved.refusal = named + "is not a whole \"project-v1\" project: " + fault;
  return saved;
}

std::optional<SavedAudioAdjustment> saved_audio_adjustment(const Project& project) {
  // Gain and codec are judged even when the adjustment is switched off, so a disabled adjustment
  // with an unfit gain also gives no value.
  if (!valid_project_audio_adjustment(project.audio_gain_db, project.audio_output_codec)) return std::nullopt;
  return SavedAudioAdjustment{project.audio_adjustment_enabled, project.audio_gain_db, project.audio_output_codec};
}

std::string first_source_path(const Project& project) {
  if (project.sources.empty()) return {};
  const std::string& path = project.sources.front().canonical_path;
  // A JSON string can carry a zero byte, and system calls would end the path there and open a
  // different file. Such a path counts as no path.
  return path.find('\0') == std::string::npos ? path : std::string();
}

// Answers false only on a known mismatch: without a usable path, or when the probe finds no track,
// there is nothing to compare and the answer is true. Only the first source is probed, and the
// probe runs before the sources are counted, so a project of two sources fails only if that track
// was found.
bool audio_metadata_matches(const Project& project, const AudioTrackProbe& probe) {
  const std::string path = first_source_path(project);
  if (path.empty()) return true;
  const std::optional<AudioTrackFacts> track = probe(path);
  if (!track) return true;
  if (project.sources.size() != 1) return false;
  const ProjectSource& saved = project.sources.front();
  return saved.audio_stream == track->stream_index && saved.audio_time_base_num == track->time_base_num &&
         saved.audio_time_base_den == track->time_base_den && saved.audio_sample_rate == track->sample_rate &&
         saved.audio_channels == track->channels;
}

namespace {

// Takes the lists out of `project`: a long marker list is held once.
SavedEdit saved_edit(Project&& project) {
  SavedEdit edit;
  // This and the next line copy what they need while the project is still whole; the lists are
  // moved out of it further down.
  edit.source_path = first_source_path(project);
  edit.audio_adjustment = saved_audio_adjustment(project);
  edit.segments.reserve(project.segments.size());
  for (const KeptSegment& segment : project.segments) {
    edit.segments.emplace_back(segment.first_display_frame, segment.end_display_frame_exclusive);
  }
  // Stays true only with at most one source and every segment carrying its uuid. Two sources give
  // false even if all segments use the first, and so does a segment in a project without sources;
  // no sources and no segments leave it true.
  edit.one_source = project.sources.size() <= 1;
  for (const KeptSegment& segment : project.segments) {
    if (project.sources.empty() || segment.source_uuid != project.sources.front().source_uuid) edit.one_source = false;
  }
  if (!project.sources.empty()) edit.selected_streams = std::move(project.sources.front().selected_streams);
  edit.scene_mode = project.scene_mode;
  edit.audio_offset_ms = project.audio_offset_ms;
  edit.chapter_markers = std::move(project.chapter_markers);
  return edit;
}

}  // namespace

SavedEdit read_saved_edit(const std::filesystem::path& project) {
  SavedProject saved = read_saved_project(project);
  if (saved.project) {
    // The text is let go before the edit is taken from the project.
    std::string().swap(saved.text);
    // The parsed project owns its strings, so it does not depend on the text just released, and
    // long lists are never held beside that text.
    return saved_edit(std::move(*saved.project));
  }
  SavedEdit refused;
  refused.refusal = saved.refusal;
  return refused;
}

// True exactly when single_source_fault returns an empty sentence; the two test the same four
// conditions and must be changed together.
bool single_source_edit(const SavedEdit& edit) {
  return edit.refusal.empty() && !edit.source_path.empty() && !edit.segments.empty() && edit.one_source;
}

std::string single_source_fault(const SavedEdit& edit, const std::filesystem::path& project) {
  // A refusal already names the file and comes first, since the other fields of a refused edit are
  // only defaults and would give a misleading reason.
  if (!edit.refusal.empty()) return edit.refusal;
  const std::string named = "project file " + project.string() + " ";
  if (!edit.one_source) return named + "cuts from more than one source";
  if (edit.source_path.empty()) return named + "names no source file";
  if (edit.segments.empty()) return named + "keeps no segment";
  return {};
}

}  // namespace veltrane::project
