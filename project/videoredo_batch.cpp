/*
 * Converts a VideoReDo batch project between its XML text and a VideoReDoBatchProject, and reads
 * and writes it as a file. Reading uses plain text searches rather than an XML tree:
 * element_document cuts out a part, and the other helpers take the first match inside it, so the
 * part handed to them decides which element is found. The embedded edit project goes through its
 * own parser and serializer. Writing builds the whole text in memory before the file is replaced.
 */
#include "project/videoredo_batch.h"

#include <charconv>
#include <limits>

#include "core/json_text.h"
#include "core/paths.h"
#include "platform/files.h"
#include "project/videoredo_xml.h"

namespace veltrane::project {

namespace videoredo_batch_text {

// "<name", the start of the element's opening tag.
std::string opening_of(std::string_view name) {
  // The closing angle bracket is left off so that a tag with attributes matches too. The leading
  // one keeps a search for Type from stopping inside FileType.
  std::string opening(1, '<');
  opening += name;
  return opening;
}

// Gives the decoded text of the first element of this name, at whatever depth it lies. Empty
// optional and empty string differ: the first means absent or cut short, the second present
// without content, and take_text relies on that difference.
std::optional<std::string> element_text(std::string_view document, std::string_view name) {
  const std::size_t start = document.find(opening_of(name));
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t close = document.find('>', start);
  if (close == std::string_view::npos) return std::nullopt;
  // A slash just before the bracket marks a self-closed element. It has no closing tag of its own,
  // so searching on could run into a later element's.
  if (document[close - 1] == '/') return std::string();
  const std::size_t end = document.find("</" + std::string(name) + ">", close + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return videoredo_xml::decode_references(document.substr(close + 1, end - close - 1));
}

// Returns the raw value, with references left undecoded. A missing, unterminated or empty
// attribute gives the same empty string, so callers cannot tell them apart.
std::string attribute(std::string_view document, std::string_view name) {
  const std::string pattern = std::string(name) + "=\"";
  const std::size_t start = document.find(pattern);
  if (start == std::string_view::npos) return {};
  const std::size_t value = start + pattern.size();
  const std::size_t end = document.find('"', value);
  if (end == std::string_view::npos) return {};
  return std::string(document.substr(value, end - value));
}

// The part returned includes its own opening and closing tags, which lets attribute() read the
// opening one. It is a view into `document`, so that text must outlive it. The first closing tag
// of the name ends it; nested elements of the same name are not counted.
std::optional<std::string_view> element_document(std::string_view document, std::string_view name) {
  const std::size_t start = document.find(opening_of(name));
  if (start == std::string_view::npos) return std::nullopt;
  const std::string close = "</" + std::string(name) + ">";
  const std::size_t end = document.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return document.substr(start, end + close.size() - start);
}

int integer_element(std::string_view document, std::string_view name, int fallback) {
  const std::optional<std::string> text = element_text(document, name);
  if (!text) return fallback;
  const std::optional<std::int64_t> value = core::parse_signed<std::int64_t>(*text);
  // The fallback is for an absent element only. One that is present but not a number, or outside
  // int, gives 0: 3000000000 becomes 0 instead of being cut down by the cast.
  if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(*value);
}

bool boolean_element(std::string_view document, std::string_view name, bool fallback) {
  std::optional<std::string> text = element_text(document, name);
  if (!text) return fallback;
  // Lowers ASCII letters only, independent of the locale, so the "True" that the serializer writes
  // is recognised. Other words, and an empty element, count as false whatever the fallback is.
  for (char& c : *text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return *text == "true" || *text == "1" || *text == "yes";
}

}  // namespace videoredo_batch_text

namespace {

using namespace videoredo_batch_text;
using videoredo_xml::fail;
using videoredo_xml::xml_encode;

// Only the value is encoded. The name goes out as it stands, so it has to be a valid element name
// already.
void append_element(std::string& text, std::string_view name, std::string_view value) {
  text += '<';
  text += name;
  text += '>';
  text += xml_encode(value);
  text += "</";
  text += name;
  text += '>';
}

void append_number(std::string& text, std::string_view name, std::int32_t value) {
  text += '<';
  text += name;
  text += '>';
  core::append_json_integer(text, value);
  text += "</";
  text += name;
  text += '>';
}

// A present element replaces the value, even with an empty text.
void take_text(std::string_view document, std::string_view name, std::string& value) {
  if (std::optional<std::string> text = element_text(document, name)) value = std::move(*text);
}

// The leading int of the id, whatever follows it; the default profile's 8 otherwise.
std::int32_t profile_id(std::string_view id) {
  int value = 0;
  // from_chars skips no white space and takes no plus sign. "12abc" gives 12, while an empty id,
  // "+5" or a number too large for int gives 8.
  const std::from_chars_result result = std::from_chars(id.data(), id.data() + id.size(), value);
  return result.ec == std::errc() ? value : 8;
}

// Fills in the profile's fields and leaves the rest of the batch alone. A missing VideoAttributes
// or AudioAttributes part leaves its fields as they were, whereas a part that is present without
// one of its numbers sets that number to 0.
void read_profile(std::string_view profile, VideoReDoBatchProject& batch) {
  batch.output_profile_id = profile_id(attribute(profile, "id"));
  take_text(profile, "Name", batch.output_profile_name);
  take_text(profile, "OutputMode", batch.output_mode);
  take_text(profile, "FileType", batch.file_type);
  if (const std::optional<std::string_view> video = element_document(profile, "VideoAttributes")) {
    // Encoder occurs in both the video and the audio part, so each is read from its own part; a
    // search over the whole profile would give both the same one.
    take_text(*video, "Encoder", batch.video_encoder);
    // The serializer puts Width and Height one level deeper, inside EncodeDimensions. They are
    // still found from here because the search ignores depth.
    batch.video_width = integer_element(*video, "Width", 0);
    batch.video_height = integer_element(*video, "Height", 0);
    batch.video_encode_bitrate = integer_element(*video, "EncodeBitrate", 0);
    batch.video_max_bitrate = integer_element(*video, "MaxBitrate", 0);
    take_text(*video, "DeinterlaceMethod", batch.deinterlace_method);
    take_text(*video, "FrameRate", batch.frame_rate);
  }
  if (const std::optional<std::string_view> audio = element_document(profile, "AudioAttributes")) {
    take_text(*audio, "Encoder", batch.audio_encoder);
    batch.audio_bitrate = integer_element(*audio, "Bitrate", 0);
    take_text(*audio, "SampleRate", batch.audio_sample_rate);
    take_text(*audio, "ChannelMode", batch.audio_channel_mode);
  }
}

}  // namespace

// Element order matters to the parser here, which takes the first match: Status, Type and
// OutputFile stand before the embedded project, so the batch's own values are met first. Literal
// elements such as RecodeMode and AspectRatio have no field in the batch. Reading a file and
// writing it again therefore replaces their values with the ones below.
std::string serialize_videoredo_batch_project(const VideoReDoBatchProject& batch) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  text += "<VideoReDoBatch version=\"6.000000\">\n\t";
  append_element(text, "Status", batch.status);
  text += "\n\t";
  append_element(text, "Type", batch.type);
  text += "\n\t";
  append_element(text, "OutputFile", batch.output_file);
  text += "\n\t<Options>\n\t\t<ZavodOvidodFix>";
  text += batch.quick_stream_fix ? "True" : "False";
  text += "</ZavodOvidodFix>\n\t\t<DimensionFilter>\n\t\t\t";
  append_number(text, "Width", batch.dimension_filter_width);
  text += "\n\t\t\t";
  append_number(text, "Height", batch.dimension_filter_height);
  text += "\n\t\t</DimensionFilter>\n\t</Options>\n\t<Project>\n";
  text += serialize_videoredo_project(batch.project, false);
  text += "\t</Project>\n\t<OutputProfile>\n\t\t<VRDOutputProfile id=\"";
  core::append_json_integer(text, batch.output_profile_id);
  text += "\">";
  append_element(text, "Name", batch.output_profile_name);
  append_element(text, "OutputMode", batch.output_mode);
  text += "<RecodeMode>Quality</RecodeMode>";
  append_element(text, "FileType", batch.file_type);
  text += "<FileExt/><OutputLibrary><Program>None</Program><CustomPath/></OutputLibrary><DefaultOutputDir/>";
  text += "<VideoAttributes>";
  append_element(text, "Encoder", batch.video_encoder);
  text += "<AspectRatio>No Change</AspectRatio><AspectCorrection>None</AspectCorrection><EncodeDimensions>";
  append_number(text, "Width", batch.video_width);
  append_number(text, "Height", batch.video_height);
  text += "</EncodeDimensions>";
  append_number(text, "EncodeBitrate", batch.video_encode_bitrate);
  text += "<HeaderBitrate>0</HeaderBitrate>";
  append_number(text, "MaxBitrate", batch.video_max_bitrate);
  text += "<EncodingMode>SP</EncodingMode>";
  append_element(text, "DeinterlaceMethod", batch.deinterlace_method);
  append_element(text, "FrameRate", batch.frame_rate);
  text += "</VideoAttributes><AudioAttributes>";
  append_element(text, "Encoder", batch.audio_encoder);
  append_number(text, "Bitrate", batch.audio_bitrate);
  append_element(text, "SampleRate", batch.audio_sample_rate);
  append_element(text, "ChannelMode", batch.audio_channel_mode);
  text += "<LPCMEndianess>Little</LPCMEndianess></AudioAttributes></VRDOutputProfile>\n";
  text += "\t</OutputProfile>\n</VideoReDoBatch>\n";
  return text;
}

// Checks run from the outside in: the batch element, its completeness, the embedded project, and
// last the output name. A failure at any of them returns no batch at all. `error` gets the general
// message, and `fault` the detail of a torn document.
std::optional<VideoReDoBatchProject> parse_videoredo_batch_project(std::string_view text, std::string* error,
                                                                   std::string* fault) {
  if (text.find("<VideoReDoBatch") == std::string_view::npos) {
    fail(error, "not a VideoReDo batch project document");
    return std::nullopt;
  }
  // The project's own check, over the batch around it: a torn batch loses its project's cuts too.
  if (std::optional<std::string> unclosed = videoredo_xml::unclosed_part(text, "VideoReDoBatch")) {
    fail(error, videoredo_xml::not_whole_batch);
    if (fault) *fault = std::move(*unclosed);
    return std::nullopt;
  }
  const std::optional<std::string_view> embedded = element_document(text, "VideoReDoProject");
  if (!embedded) {
    fail(error, "VideoReDo batch project has no embedded edit project");
    return std::nullopt;
  }
  // The embedded parser receives the same `error` and `fault`, so its messages reach the caller
  // unchanged.
  std::optional<VideoReDoProject> project = parse_videoredo_project(*embedded, error, fault);
  if (!project) return std::nullopt;

  VideoReDoBatchProject batch;
  batch.project = std::move(*project);
  // These search the whole text, embedded project included, and depend on the batch's own elements
  // coming first.
  take_text(text, "Status", batch.status);
  take_text(text, "Type", batch.type);
  take_text(text, "OutputFile", batch.output_file);
  batch.quick_stream_fix = boolean_element(text, "ZavodOvidodFix", false);
  // Cut out first because Width and Height also occur in the output profile. Without the filter
  // element the dimensions keep their defaults.
  if (const std::optional<std::string_view> filter = element_document(text, "DimensionFilter")) {
    batch.dimension_filter_width = integer_element(*filter, "Width", 0);
    batch.dimension_filter_height = integer_element(*filter, "Height", 0);
  }
  if (const std::optional<std::string_view> profile = element_document(text, "VRDOutputProfile")) {
    read_profile(*profile, batch);
  }
  // Checked after reading, so an OutputFile element that is present but empty is refused too.
  // write_videoredo_batch_project holds to the same rule.
  if (batch.output_file.empty()) {
    fail(error, "VideoReDo batch project has no output filename");
    return std::nullopt;
  }
  return batch;
}

std::optional<VideoReDoBatchProject> read_videoredo_batch_project(const std::filesystem::path& path,
                                                                  std::string* error, std::string* detail) {
  const std::optional<std::string> text = videoredo_xml::read_file(path);
  if (!text) {
    fail(error, "could not open VideoReDo batch project");
    return std::nullopt;
  }
  std::string fault;
  std::optional<VideoReDoBatchProject> batch = parse_videoredo_batch_project(*text, error, &fault);
  // `detail` is written only when the parser reported a torn document; for other failures the
  // caller's string stays untouched and `error` alone tells the reason.
  if (!fault.empty() && detail) *detail = videoredo_xml::not_whole_sentence(path, videoredo_xml::not_whole_batch, fault);
  return batch;
}

bool write_videoredo_batch_project(const std::filesystem::path& path, const VideoReDoBatchProject& batch,
                                   std::string* error) {
  // Both names are checked before any file is touched, so a refused batch leaves an existing file
  // at `path` as it was.
  if (batch.output_file.empty() || batch.project.filename.empty()) {
    return fail(error, "VideoReDo batch project requires source and output filenames");
  }
  // The source is the media file named by the embedded project; replacing it with the batch text
  // would destroy the material to be edited.
  if (core::same_file_path(path, batch.project.filename))
    return fail(error, "VideoReDo batch project would replace its source");
  // No separate message for a work file that cannot be created.
  return videoredo_xml::replace_file_text(path, serialize_videoredo_batch_project(batch),
                                          {"could not write VideoReDo batch project",
                                           "could not write VideoReDo batch project",
                                           "could not finalize VideoReDo batch project"},
                                          error);
}

// Works out a likely cause from the state of the path when it is called, not from the failed write
// itself. The tests go from the folder to the file, and the last answer is what remains when
// neither explains the failure.
std::string batch_write_cause(const std::filesystem::path& path) {
  std::error_code ignored;
  const std::filesystem::path folder = path.parent_path();
  // A bare file name has an empty parent, meaning the current folder, and is_directory would say
  // no to an empty path. The error-code overload keeps a failed lookup from throwing.
  if (!folder.empty() && !std::filesystem::is_directory(folder, ignored)) {
    return "its folder " + folder.string() + " does not exist";
  }
  if (!platform::is_replaceable_destination(path)) return "it is not a regular file";
  return "the disk refused the write";
}

}  // namespace veltrane::project
