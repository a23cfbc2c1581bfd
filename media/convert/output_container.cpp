/*
 * Chooses the output container from a path's extension and answers what follows from that choice:
 * its printed name, its FFmpeg muxer, and how its streams may differ when read back. One extension
 * table serves both the lookup and the sentence that tells a user which names are accepted, so the
 * two cannot disagree. The remaining functions are stateless tests on a container, a codec or an
 * opened input.
 */
#include "media/convert/output_container.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace veltrane::media::convert {
namespace {

struct ExtensionRow {
  std::string_view extension;
  OutputContainer container;
};

// Extensions are written in lower case with their dot, because the lookup compares them exactly
// with what lower_extension returns. The order within one container is the order in which
// container_list prints them.
constexpr ExtensionRow kExtensions[] = {
    {".mkv", OutputContainer::matroska},     {".mp4", OutputContainer::mp4},
    {".m4v", OutputContainer::mp4},          {".mov", OutputContainer::mov},
    {".mpg", OutputContainer::mpeg_ps},      {".mpeg", OutputContainer::mpeg_ps},
    {".vob", OutputContainer::mpeg_ps},      {".ts", OutputContainer::mpegts},
    {".mts", OutputContainer::mpegts},       {".m2ts", OutputContainer::mpegts},
    {".wtv", OutputContainer::wtv},          {".dvr-ms", OutputContainer::dvr_ms},
    {".dvrms", OutputContainer::dvr_ms},     {".rec", OutputContainer::topfield_rec},
    {".mxf", OutputContainer::mxf},          {".m2v", OutputContainer::elementary},
    {".mpv", OutputContainer::elementary},   {".h264", OutputContainer::elementary},
    {".264", OutputContainer::elementary},   {".avc", OutputContainer::elementary},
    {".hevc", OutputContainer::elementary},  {".h265", OutputContainer::elementary},
    {".265", OutputContainer::elementary},   {".obu", OutputContainer::elementary},
    {".ivf", OutputContainer::elementary},   {".aac", OutputContainer::elementary},
    {".ac3", OutputContainer::elementary},   {".eac3", OutputContainer::elementary},
    {".mp2", OutputContainer::elementary},   {".mp3", OutputContainer::elementary},
    {".opus", OutputContainer::elementary},  {".flac", OutputContainer::elementary},
    {".wav", OutputContainer::elementary},   {".dts", OutputContainer::elementary},
    {".thd", OutputContainer::elementary},   {".s337m", OutputContainer::elementary},
    {".dolbye", OutputContainer::elementary},
};

bool mpeg1_system_codec(AVCodecID codec) {
  return codec == AV_CODEC_ID_MPEG1VIDEO || codec == AV_CODEC_ID_MP1 || codec == AV_CODEC_ID_MP2 ||
         codec == AV_CODEC_ID_MP3;
}

}  // namespace

// The extension is taken from the last path component and lowered for ASCII letters alone:
// "C:\clips\Film.MKV" gives ".mkv". A dot in a directory name does not count, and a name whose
// only dot comes first, such as ".mkv", has no extension.
std::string lower_extension(std::string_view path) {
  // std::filesystem on Linux takes '\' for a name character; the editor's paths use both.
  const std::size_t separator = path.find_last_of("\\/");
  const std::string_view name = separator == std::string_view::npos ? path : path.substr(separator + 1);
  if (name == "." || name == "..") return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string extension(name.substr(dot));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

// An empty extension matches no row, so a name without one comes out as unsupported.
OutputContainer output_container_for_path(std::string_view path) {
  const std::string extension = lower_extension(path);
  for (const ExtensionRow& row : kExtensions) {
    if (row.extension == extension) return row.container;
  }
  return OutputContainer::unsupported;
}

// Asks the caller's test about each container and joins the accepted ones; a test that accepts mp4
// alone gives "mp4 (.mp4, .m4v)". The test must hold a callable, since calling an empty
// std::function throws.
std::string container_list(const std::function<bool(OutputContainer)>& included) {
  std::string list;
  // Runs over the enum's numeric values up to elementary, so a container numbered above that would
  // be missing from the list.
  for (int value = 0; value <= static_cast<int>(OutputContainer::elementary); ++value) {
    const auto container = static_cast<OutputContainer>(value);
    if (!included(container)) continue;
    std::string extensions;
    for (const ExtensionRow& row : kExtensions) {
      if (row.container != container) continue;
      if (!extensions.empty()) extensions += ", ";
      extensions += row.extension;
    }
    if (!list.empty()) list += ", ";
    list += output_container_name(container);
    list += " (" + extensions + ")";
  }
  return list;
}

std::string unsupported_extension_detail(std::string_view output,
                                         const std::function<bool(OutputContainer)>& writes) {
  const std::string extension = lower_extension(output);
  std::string sentence = "output " + std::string(output) + ": ";
  sentence += extension.empty() ? std::string("a name without an extension") : "the extension " + extension;
  sentence += " names no container this writes; it writes " + container_list(writes);
  if (extension == ".webm") sentence += "; a .mkv output holds the same streams as WebM, name the output .mkv";
  return sentence;
}

const char* output_container_name(OutputContainer container) {
  switch (container) {
    case OutputContainer::matroska: return "matroska";
    case OutputContainer::mp4: return "mp4";
    case OutputContainer::mov: return "mov";
    case OutputContainer::mpeg_ps: return "mpeg-ps";
    case OutputContainer::mpegts: return "mpegts";
    case OutputContainer::wtv: return "wtv";
    case OutputContainer::dvr_ms: return "dvr-ms";
    case OutputContainer::topfield_rec: return "topfield-rec";
    case OutputContainer::mxf: return "mxf";
    case OutputContainer::elementary: return "elementary";
    case OutputContainer::unsupported: break;
  }
  return "unsupported";
}

// Several containers share a muxer: DVR-MS is written as ASF, and Topfield recordings as an MPEG
// transport stream. The flag matters for mpeg_ps alone. Elementary and unsupported give a null
// pointer, which the caller must handle before using the name.
const char* muxer_name(OutputContainer container, bool mpeg2_program_stream) {
  switch (container) {
    case OutputContainer::matroska: return "matroska";
    case OutputContainer::mp4: return "mp4";
    case OutputContainer::mov: return "mov";
    case OutputContainer::mpeg_ps: return mpeg2_program_stream ? "vob" : "mpeg";
    case OutputContainer::mpegts: return "mpegts";
    case OutputContainer::wtv: return "wtv";
    case OutputContainer::dvr_ms: return "asf";
    case OutputContainer::topfield_rec: return "mpegts";
    case OutputContainer::mxf: return "mxf";
    case OutputContainer::elementary:
    case OutputContainer::unsupported: break;
  }
  return nullptr;
}

// One stream outside the MPEG-1 codecs decides the answer: MPEG-1 video with MP2 audio gives
// false, and adding an AC-3 track gives true. Since the accepted codecs are video and audio, a
// subtitle stream gives true as well.
bool requires_mpeg2_program_stream(const AVFormatContext* input) {
  if (input == nullptr) return false;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVCodecParameters* parameters = input->streams[i]->codecpar;
    const AVMediaType type = parameters->codec_type;
    // Data, attachment and other stream types have no say in the choice.
    if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_SUBTITLE) continue;
    if (!mpeg1_system_codec(parameters->codec_id)) return true;
  }
  return false;
}

bool is_apple_container(OutputContainer container) {
  return container == OutputContainer::mp4 || container == OutputContainer::mov;
}

bool is_transport_container(OutputContainer container) {
  return container == OutputContainer::mpegts || container == OutputContainer::topfield_rec;
}

// Bitmap subtitles, such as those of DVDs, give false.
bool is_text_subtitle_for_apple(AVCodecID codec) {
  return codec == AV_CODEC_ID_TEXT || codec == AV_CODEC_ID_MOV_TEXT || codec == AV_CODEC_ID_SUBRIP ||
         codec == AV_CODEC_ID_WEBVTT || codec == AV_CODEC_ID_ASS;
}

bool records_display_matrix(OutputContainer container) { return is_apple_container(container); }

// True where MP1 or MP2 audio may come back under another codec id, because these containers do
// not name the MPEG audio layer.
bool renamed_by_container(OutputContainer container, AVCodecID written) {
  const bool layer_unnamed = is_apple_container(container) || container == OutputContainer::mpegts ||
                             container == OutputContainer::topfield_rec;
  return layer_unnamed && (written == AV_CODEC_ID_MP1 || written == AV_CODEC_ID_MP2);
}

// Compares a stream as written with the same stream as read back, allowing for ids the container
// itself changes. MP2 written to MP4 and read as MP3 matches; the same pair in Matroska does not.
bool read_back_codec_matches(OutputContainer container, AVMediaType written_type, AVCodecID written,
                             AVMediaType read_type, AVCodecID read) {
  if (written_type != read_type) return false;
  if (written == read) return true;
  // Big-endian 16-bit PCM is read back from a program stream as DVD PCM. The allowance runs one
  // way: DVD PCM written and read back as plain PCM is a mismatch.
  if (written == AV_CODEC_ID_PCM_S16BE && read == AV_CODEC_ID_PCM_DVD && container == OutputContainer::mpeg_ps) {
    return true;
  }
  // MP3 is the one substitute accepted, so MP2 read back as MP1 does not match.
  return renamed_by_container(container, written) && read == AV_CODEC_ID_MP3;
}

std::string codec_name(AVCodecID codec) {
  const char* name = avcodec_get_name(codec);
  // A std::string must not be built from a null pointer, so a missing name is replaced.
  return name != nullptr ? name : "unknown";
}

}  // namespace veltrane::media::convert
