/*
 * Turns an outside editor's project into XML text and back, with times in microseconds in memory
 * and in ticks ten times finer in the text. Writing runs through one generator that fills a buffer
 * and hands it to a sink piece by piece; the string form collects the pieces, while the file form
 * passes them on to a file replacement. Reading builds no tree: after checks that the root is
 * there and nothing is left open, each field is looked up by its own text search over the
 * document, so the order of elements does not matter. Cuts and markers are gathered by separate
 * scanners and then sorted.
 */
#include "project/videoredo_project.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>

#include "core/json_text.h"
#include "core/paths.h"
#include "project/videoredo_xml.h"

namespace veltrane::project {

namespace {

// `before` + `name` + `after`, appended in place (g++ 12 misreads the
// temporaries of a chain of + as overlapping copies).
std::string tag_text(std::string_view before, std::string_view name, std::string_view after) {
  std::string tag;
  tag.reserve(before.size() + name.size() + after.size());
  tag.append(before).append(name).append(after);
  return tag;
}

}  // namespace

namespace videoredo_project_text {

std::optional<std::string> element_text(std::string_view document, std::string_view name, std::uint64_t start) {
  const std::string open = tag_text("<", name, ">");
  const std::string close = tag_text("</", name, ">");
  // Compared while `start` is still 64 bits wide, before find takes it as a size_t that may be
  // narrower.
  if (start > document.size()) return std::nullopt;
  const std::size_t begin = document.find(open, start);
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t body = begin + open.size();
  const std::size_t end = document.find(close, body);
  if (end == std::string_view::npos) return std::nullopt;
  // References are decoded after the end tag is found, so an encoded "<" inside a value cannot be
  // taken for markup.
  return videoredo_xml::decode_references(document.substr(body, end - body));
}

// A missing element and one that is no number both give nullopt, which is how the parser comes to
// keep its default in either case.
std::optional<std::int64_t> signed_element(std::string_view document, std::string_view name, std::uint64_t start) {
  const std::optional<std::string> text = element_text(document, name, start);
  if (!text) return std::nullopt;
  return core::parse_signed<std::int64_t>(*text);
}

// For 3723480000 microseconds this gives 1 hour, 62 % 60 = 2 minutes, 3723 % 60 = 3 seconds and
// 480000 * 25 / 1000000 = 12 frames, so "01:02:03;12". Division rounds down, which keeps the frame
// between 0 and 24. Hours do not wrap and may take more than two digits.
std::string timecode(std::uint64_t microseconds) {
  const std::uint64_t hours = microseconds / 3600000000ull;
  const std::uint64_t minutes = (microseconds / 60000000ull) % 60;
  const std::uint64_t seconds = (microseconds / 1000000ull) % 60;
  const std::uint64_t frame = ((microseconds % 1000000ull) * 25) / 1000000ull;
  // The largest 64-bit input gives ten digits of hours, so the text needs at most 20 characters
  // and the terminator.
  char text[48];
  std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu;%02llu", static_cast<unsigned long long>(hours),
                static_cast<unsigned long long>(minutes), static_cast<unsigned long long>(seconds),
                static_cast<unsigned long long>(frame));
  return text;
}

}  // namespace videoredo_project_text

namespace {

using videoredo_project_text::element_text;
using videoredo_project_text::signed_element;
using videoredo_project_text::timecode;
using videoredo_xml::ForwardFinder;
using videoredo_xml::xml_encode;

// Left without ">" because the start tag carries a Version attribute.
constexpr std::string_view root_tag = "<VideoReDoProject";

// The value goes in as it is, so free text must pass through xml_encode first.
void append_line(std::string& text, std::string_view open, std::string_view value, std::string_view close) {
  text += open;
  text += value;
  text += close;
}

void append_signed_line(std::string& text, std::string_view open, std::int64_t value, std::string_view close) {
  text += open;
  core::append_json_integer(text, value);
  text += close;
}

// 1500000 microseconds become 15000000 ticks. The product has to fit 64 bits; times that came from
// the reader do, since they were divided by 10 there.
void append_ticks_line(std::string& text, std::string_view open, std::uint64_t microseconds, std::string_view close) {
  text += open;
  core::append_json_unsigned(text, microseconds * 10);
  text += close;
}

// The times appear twice: as timecodes in the attributes, rounded down to a frame, and as exact
// ticks in the nested elements. read_ranges takes the nested ones, so those carry the precision
// through a round trip.
void append_cut(std::string& text, std::size_t sequence, const VideoReDoTimeRange& cut) {
  text += "\t\t<cut Sequence=\"";
  core::append_json_unsigned(text, sequence);
  text += "\" CutStart=\"";
  text += timecode(cut.start);
  text += "\" CutEnd=\"";
  text += timecode(cut.end);
  text += "\" Elapsed=\"00:00:00;00\">\n";
  append_ticks_line(text, "\t\t\t<CutTimeStart>", cut.start, "</CutTimeStart>\n");
  append_ticks_line(text, "\t\t\t<CutTimeEnd>", cut.end, "</CutTimeEnd>\n");
  text += "\t\t\t<CutByteStart>0</CutByteStart>\n\t\t\t<CutByteEnd>0</CutByteEnd>\n\t\t</cut>\n";
}

// The document's text, handed on in pieces of about `piece_size` bytes: a
// project with millions of markers is never held whole.
class PieceWriter {
 public:
  static constexpr std::size_t piece_size = 64 * 1024;
  // Twice the piece size leaves room for the entry that carries the text past the mark before step
  // hands it on.
  explicit PieceWriter(const std::function<bool(std::string_view)>& sink) : sink_(sink) { text.reserve(2 * piece_size); }
  std::string text;
  // Hands the text on once a piece is full.
  void step() {
    // Callers step after a whole entry, so a piece may run somewhat over the size. The result of
    // finish can be dropped here because ok_ remembers a refusal.
    if (text.size() >= piece_size) finish();
  }
  // Hands on what is left; false once the sink refused a piece.
  bool finish() {
    // After a refusal the sink is not called again, yet the text is still cleared, so the
    // remaining loops run on without the buffer growing.
    if (ok_ && !text.empty()) ok_ = sink_(text);
    text.clear();
    return ok_;
  }

 private:
  // Held by reference: the function must outlive the writer.
  const std::function<bool(std::string_view)>& sink_;
  bool ok_ = true;
};

// The ticks stand as the element's own text, the form append_direct_markers reads back. The
// reference to the writer's text stays good across step, which empties the string and does not
// replace it.
void append_markers(PieceWriter& writer, std::string_view element, const std::vector<std::uint64_t>& markers) {
  std::string& text = writer.text;
  for (std::size_t i = 0; i < markers.size(); ++i) {
    text += "\t\t<";
    text += element;
    text += " Sequence=\"";
    core::append_json_unsigned(text, i + 1);
    text += "\" Timecode=\"";
    text += timecode(markers[i]);
    text += "\">";
    core::append_json_unsigned(text, markers[i] * 10);
    text += "</";
    text += element;
    text += ">\n";
    writer.step();
  }
}

// to_chars ignores the locale, so the decimal point is a dot everywhere: 0.5 gives "0.500000". A
// sign, 309 digits, the point and six decimals come to 317 characters, which is why the result's
// error code is not looked at.
std::string fixed_six_decimals(double value) {
  char text[400];  // the largest double takes 309 digits before the point
  const std::to_chars_result result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
  return std::string(text, result.ptr);
}

// The runtime's conversion, taken only when it reads the whole text and stays in range.
std::optional<double> whole_double(const std::string& text) {
  // For an empty text strtod stops at the start, which is also the end, and the test below would
  // accept it as 0.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtod sets errno on a range error but does not reset it on success, so a value left by an
  // earlier call would reject a good number.
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno == ERANGE) return std::nullopt;
  return value;
}

// Each cut element's CutTimeStart and CutTimeEnd in ticks; cuts that are not
// both present, non-negative and increasing are skipped.
std::vector<VideoReDoTimeRange> read_ranges(std::string_view text) {
  std::vector<VideoReDoTimeRange> cuts;
  std::size_t position = 0;
  while (true) {
    // The search is case-sensitive, so "<CutList" and "<CutTimeStart" are not mistaken for a cut.
    const std::size_t start = text.find("<cut", position);
    if (start == std::string_view::npos) break;
    const std::size_t body = text.find('>', start);
    if (body == std::string_view::npos) break;
    const std::size_t end = text.find("</cut>", body + 1);
    if (end == std::string_view::npos) break;
    // Both times are sought inside this block alone; a cut that lacks one cannot borrow it from
    // the next cut.
    const std::string_view block = text.substr(body + 1, end - body - 1);
    const std::optional<std::int64_t> first = signed_element(block, "CutTimeStart", 0);
    const std::optional<std::int64_t> last = signed_element(block, "CutTimeEnd", 0);
    // Ticks 10000000 and 25000000 become the cut from 1000000 to 2500000 microseconds. The sign is
    // tested before the cast, which would turn a negative number into a huge one. The order is
    // compared in ticks, so a cut shorter than a microsecond can come out with equal ends, and the
    // writer leaves such a cut out.
    if (first && last && *first >= 0 && *last >= 0 && *first < *last) {
      cuts.push_back({static_cast<std::uint64_t>(*first) / 10, static_cast<std::uint64_t>(*last) / 10});
    }
    // 6 is the length of "</cut>".
    position = end + 6;
  }
  // Equal starts come in end order so that a read is repeatable.
  std::sort(cuts.begin(), cuts.end(), [](const VideoReDoTimeRange& a, const VideoReDoTimeRange& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  return cuts;
}

// std::unique drops equal neighbours, so the sort has to come first.
void sort_unique(std::vector<std::uint64_t>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

// Times given by nested elements <tag>ticks</tag> wherever they stand.
void read_markers(std::string_view text, std::initializer_list<std::string_view> tags,
                  std::vector<std::uint64_t>& markers) {
  std::vector<std::uint64_t> found;
  for (const std::string_view tag : tags) {
    // The ">" belongs to the pattern, so "<SceneTime>" does not also match "<SceneTimeStart>". The
    // finders are made anew for each tag because the position starts again at 0; within one tag
    // the positions asked for only grow.
    ForwardFinder open(text, tag_text("<", tag, ">"));
    ForwardFinder close(text, tag_text("</", tag, ">"));
    std::size_t position = 0;
    while ((position = open.find(position)) != std::string_view::npos) {
      const std::size_t body = position + open.pattern().size();
      const std::size_t end = close.find(body);
      if (end == std::string_view::npos) break;  // no later start tag finds one either
      // A reference never reads as digits, so the raw text converts as the decoded one would.
      const std::optional<std::int64_t> ticks = core::parse_signed<std::int64_t>(text.substr(body, end - body));
      // Division drops what is finer than a microsecond: 15000007 ticks become 1500000.
      if (ticks && *ticks >= 0) found.push_back(static_cast<std::uint64_t>(*ticks) / 10);
      // Goes on just behind the start tag, not behind the end tag. In
      // "<SceneTime>5<SceneTime>6</SceneTime>" the first body does not convert, but the second
      // start tag is still found and gives its 6 ticks.
      position = body;
    }
  }
  sort_unique(found);
  markers.insert(markers.end(), found.begin(), found.end());
}

// Times given as the marker element's own text, the form the writer uses.
void append_direct_markers(std::string_view text, std::string_view tag, std::vector<std::uint64_t>& markers) {
  // The open pattern has no ">" so that start tags with attributes match, as the writer makes
  // them.
  const std::string open = tag_text("<", tag, "");
  const std::string close = tag_text("</", tag, ">");
  std::size_t position = 0;
  while (true) {
    const std::size_t start = text.find(open, position);
    if (start == std::string_view::npos) return;
    const std::size_t next = start + open.size();
    const char follower = next < text.size() ? text[next] : '\0';
    // Tells the tag from longer names that begin alike: a search for SceneMarker meets
    // "<SceneMarkerTime>", sees the "T" and moves on. A name cut off by the end of the text gives
    // '\0' and is passed over as well.
    if (follower != '\t' && follower != '\n' && follower != '\r' && follower != ' ' && follower != '>') {
      position = start + 1;
      continue;
    }
    const std::size_t body = text.find('>', next);
    if (body == std::string_view::npos) return;
    const std::size_t end = text.find(close, body + 1);
    if (end == std::string_view::npos) return;
    // A marker that holds nested elements instead of digits does not convert and is skipped here;
    // read_markers collects those.
    if (const std::optional<std::uint64_t> ticks =
            core::parse_unsigned<std::uint64_t>(text.substr(body + 1, end - body - 1))) {
      markers.push_back(*ticks / 10);
    }
    position = end + close.size();
  }
}

}  // namespace

bool write_videoredo_project_text(const VideoReDoProject& project, bool with_declaration,
                                  const std::function<bool(std::string_view)>& sink) {
  // Counts as success without a call to the sink, which is what makes the serialized form empty.
  // The file writer tests the filename itself beforehand, or it would replace its target with
  // nothing.
  if (project.filename.empty()) return true;
  PieceWriter writer(sink);
  std::string& text = writer.text;
  if (with_declaration) text += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  text += "<VideoReDoProject Version=\"5\">\n";
  text += "\t<VideoReDoVersion BuildNumber=\"0\">Veltranium 1.0.34</VideoReDoVersion>\n";
  // Without the encoding, a "<" or "&" in the name would be read back as markup or as a reference.
  append_line(text, "\t<Filename>", xml_encode(project.filename), "</Filename>\n");
  append_line(text, "\t<Description>", xml_encode(project.description), "</Description>\n");
  append_signed_line(text, "\t<StreamType>", project.stream_type, "</StreamType>\n");
  append_ticks_line(text, "\t<Duration>", project.duration, "</Duration>\n");
  append_signed_line(text, "\t<SyncAdjustment>", project.sync_adjustment, "</SyncAdjustment>\n");
  append_line(text, "\t<AudioVolumeAdjust>", fixed_six_decimals(project.audio_volume_adjust),
              "</AudioVolumeAdjust>\n");
  append_line(text, "\t<CutMode>", project.cut_mode ? "1" : "0", "</CutMode>\n");
  // A negative PID is written as no element at all, and the parser then leaves the field at its
  // default of -1.
  if (project.video_pid >= 0) append_signed_line(text, "\t<VideoStreamPID>", project.video_pid, "</VideoStreamPID>\n");
  if (project.audio_pid >= 0) append_signed_line(text, "\t<AudioStreamPID>", project.audio_pid, "</AudioStreamPID>\n");
  // The duration goes out a second time under this name; the parser reads back Duration. The
  // closing text also opens the cut list.
  append_ticks_line(text, "\t<ProjectTime>", project.duration, "</ProjectTime>\n\t<CutList>\n");
  // A cut keeps its position as its number, so the numbers written may have gaps.
  for (std::size_t i = 0; i < project.cuts.size(); ++i) {
    // Of three cuts whose second has start equal to end, the first and third are written, numbered
    // 1 and 3.
    if (project.cuts[i].start < project.cuts[i].end) append_cut(text, i + 1, project.cuts[i]);
    writer.step();
  }
  text += "\t</CutList>\n\t<SceneList>\n";
  append_markers(writer, "SceneMarker", project.scene_markers);
  text += "\t</SceneList>\n\t<ChapterList>\n";
  append_markers(writer, "ChapterMarker", project.chapter_markers);
  text += "\t</ChapterList>\n</VideoReDoProject>\n";
  // Sends the tail and also reports a refusal from any earlier step, whose results were not looked
  // at.
  return writer.finish();
}

std::string serialize_videoredo_project(const VideoReDoProject& project, bool with_declaration) {
  std::string text;
  // The result can be ignored because this sink accepts every piece. Here the whole text is held
  // in memory.
  write_videoredo_project_text(project, with_declaration, [&](std::string_view piece) {
    text += piece;
    return true;
  });
  return text;
}

std::optional<VideoReDoProject> parse_videoredo_project(std::string_view text, std::string* error,
                                                        std::string* fault) {
  if (text.find(root_tag) == std::string_view::npos) {
    videoredo_xml::fail(error, "not a VideoReDo project document");
    return std::nullopt;
  }
  // A torn file would read as a project without the cuts it lost.
  if (std::optional<std::string> unclosed = videoredo_xml::unclosed_part(text, root_tag.substr(1))) {
    videoredo_xml::fail(error, videoredo_xml::not_whole_project);
    // The one place that sets `fault`; read_videoredo_project relies on this to tell a document
    // left open from other failures.
    if (fault) *fault = std::move(*unclosed);
    return std::nullopt;
  }
  VideoReDoProject project;
  std::optional<std::string> filename = element_text(text, "Filename", 0);
  // The filename is the one field whose absence fails the parse; those below fall back to the
  // defaults of VideoReDoProject.
  if (!filename || filename->empty()) {
    videoredo_xml::fail(error, "VideoReDo project has no source filename");
    return std::nullopt;
  }
  project.filename = std::move(*filename);
  if (std::optional<std::string> description = element_text(text, "Description", 0)) {
    project.description = std::move(*description);
  }
  // A negative duration is ignored, since the cast to unsigned would make it enormous.
  if (const std::optional<std::int64_t> duration = signed_element(text, "Duration", 0); duration && *duration >= 0) {
    project.duration = static_cast<std::uint64_t>(*duration) / 10;
  }
  if (const std::optional<std::int64_t> sync = signed_element(text, "SyncAdjustment", 0)) {
    // Taken over without the division by 10, just as the writer puts it out without multiplying.
    project.sync_adjustment = *sync;
  }
  if (const std::optional<std::string> volume = element_text(text, "AudioVolumeAdjust", 0)) {
    if (const std::optional<double> value = whole_double(*volume)) project.audio_volume_adjust = *value;
  }
  if (const std::optional<std::int64_t> cut_mode = signed_element(text, "CutMode", 0)) {
    // Any number other than 0 counts as true; the writer itself uses 1 and 0.
    project.cut_mode = *cut_mode != 0;
  }
  if (const std::optional<std::int64_t> type = signed_element(text, "StreamType", 0)) {
    project.stream_type = static_cast<std::int32_t>(*type);
  }
  if (const std::optional<std::int64_t> pid = signed_element(text, "VideoStreamPID", 0)) {
    project.video_pid = static_cast<std::int32_t>(*pid);
  }
  std::optional<std::int64_t> audio_pid = signed_element(text, "AudioStreamPID", 0);
  // The numbered name is tried when the plain one is missing or does not convert.
  if (!audio_pid) audio_pid = signed_element(text, "AudioStreamPID_0", 0);
  if (audio_pid) project.audio_pid = static_cast<std::int32_t>(*audio_pid);

  project.cuts = read_ranges(text);
  // Both marker forms go into the same list, nested elements first and then the elements' own
  // text, so one document may mix them.
  read_markers(text, {"SceneTime", "SceneMarkerTime", "SceneTimeStart"}, project.scene_markers);
  append_direct_markers(text, "SceneMarker", project.scene_markers);
  read_markers(text, {"ChapterTime", "ChapterMarkerTime"}, project.chapter_markers);
  append_direct_markers(text, "ChapterMarker", project.chapter_markers);
  // Runs after both scanners because the same time may come from each: 20000000 ticks in a
  // SceneTime and in a SceneMarker leave a single 2000000.
  sort_unique(project.scene_markers);
  sort_unique(project.chapter_markers);
  return project;
}

std::optional<VideoReDoProject> read_videoredo_project(const std::filesystem::path& path, std::string* error,
                                                       std::string* detail) {
  const std::optional<std::string> text = videoredo_xml::read_file(path);
  if (!text) {
    videoredo_xml::fail(error, "could not open VideoReDo project");
    return std::nullopt;
  }
  std::string fault;
  std::optional<VideoReDoProject> project = parse_videoredo_project(*text, error, &fault);
  if (!fault.empty() && detail) *detail = videoredo_xml::not_whole_sentence(path, videoredo_xml::not_whole_project, fault);
  return project;
}

bool write_videoredo_project(const std::filesystem::path& path, const VideoReDoProject& project, std::string* error) {
  if (project.filename.empty()) return videoredo_xml::fail(error, "VideoReDo project source filename is empty");
  // project.filename is the source media file, so writing to the same path would put the project
  // text in place of the recording.
  if (core::same_file_path(path, project.filename)) {
    return videoredo_xml::fail(error, "VideoReDo project would replace its source");
  }
  // Written in pieces: the text of a long project is never held whole.
  return videoredo_xml::replace_file_pieces(
      path, [&](const std::function<bool(std::string_view)>& sink) { return write_videoredo_project_text(project, true, sink); },
      {"could not create VideoReDo project", "could not write VideoReDo project", "could not finalize VideoReDo project"},
      error);
}

}  // namespace veltrane::project
