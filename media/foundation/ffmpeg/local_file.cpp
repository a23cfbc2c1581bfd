#include "media/foundation/ffmpeg/local_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include "media/foundation/ffmpeg/cut_short_input.h"
#include "media/foundation/ffmpeg/error_text.h"
#include "media/foundation/ffmpeg/stream_info_memo.h"

namespace veltrane::media::ffmpeg {
namespace {

constexpr const char* kLocalProtocols = "file";
// A local file read as if it ended before its end ("subfile,,start,0,end,N,,:file:...").
constexpr const char* kBoundedProtocols = "subfile,file";

// Demuxers that open further resources named inside the file they read.
constexpr std::array<std::string_view, 8> kRefusedDemuxers = {
    "hls", "dash", "concat", "imf", "sdp", "rtsp", "vapoursynth", "avisynth"};

bool is_refused_demuxer_name(std::string_view name) {
  for (std::string_view refused : kRefusedDemuxers) {
    if (name == refused) return true;
  }
  return false;
}

// Every registered demuxer name except the refused ones, comma separated, for
// the format whitelist (FFmpeg checks it after probing, before reading headers).
std::string allowed_demuxer_list() {
  std::string list;
  void* iterator = nullptr;
  while (const AVInputFormat* format = av_demuxer_iterate(&iterator)) {
    std::string_view names = format->name;
    while (!names.empty()) {
      const std::size_t comma = names.find(',');
      const std::string_view name = names.substr(0, comma);
      if (!name.empty() && !is_refused_demuxer_name(name)) {
        if (!list.empty()) list += ',';
        list += name;
      }
      if (comma == std::string_view::npos) break;
      names.remove_prefix(comma + 1);
    }
  }
  return list;
}

// Opens only the input's own URL: a demuxer asking for any other resource (an
// image sequence, a movie reference) is refused.
int open_own_url_only(AVFormatContext* context, AVIOContext** io, const char* url, int flags,
                      AVDictionary** options) {
  if (url == nullptr || context->url == nullptr || std::strcmp(url, context->url) != 0) {
    return AVERROR(EPERM);
  }
  AVDictionary* settings = nullptr;
  if (options != nullptr && av_dict_copy(&settings, *options, 0) < 0) {
    av_dict_free(&settings);
    return AVERROR(ENOMEM);
  }
  // The protocols the input was opened with: "file", or "subfile,file" for a
  // file read as if it ended before its end.
  const char* protocols = context->protocol_whitelist != nullptr ? context->protocol_whitelist : kLocalProtocols;
  if (av_dict_set(&settings, "protocol_whitelist", protocols, 0) < 0) {
    av_dict_free(&settings);
    return AVERROR(ENOMEM);
  }
  const int status = avio_open2(io, url, flags, &context->interrupt_callback, &settings);
  av_dict_set(&settings, "protocol_whitelist", nullptr, 0);
  if (options != nullptr) {
    av_dict_free(options);
    *options = settings;
  } else {
    av_dict_free(&settings);
  }
  return status;
}

// The read hook of inputs opened from now on, and the chains of the inputs
// opened while one was set: they live to the end of the process, as the
// inputs holding them may (only tests set a hook).
struct ReadHookChain {
  std::shared_ptr<const InputReadHook> hook;
  std::filesystem::path path;
  int (*interrupt)(void* opaque) = nullptr;
  void* interrupt_opaque = nullptr;
};

std::mutex read_hook_mutex;
std::shared_ptr<const InputReadHook> read_hook;
std::vector<std::unique_ptr<ReadHookChain>> read_hook_chains;

// Inputs read on several threads call the hook one at a time.
std::mutex hook_call_mutex;

int hooked_interrupt(void* opaque) {
  const auto* chain = static_cast<const ReadHookChain*>(opaque);
  bool fail = false;
  {
    const std::lock_guard lock(hook_call_mutex);
    fail = (*chain->hook)(chain->path);
  }
  if (fail) return 1;
  return chain->interrupt != nullptr ? chain->interrupt(chain->interrupt_opaque) : 0;
}

constexpr std::string_view kDescriptorFolder = "/proc/self/fd/";

// The name a hook knows an input by: a descriptor's name stands for the file's own.
std::filesystem::path hooked_name(const std::filesystem::path& path) {
  if (!path.native().starts_with(kDescriptorFolder)) return path;
  std::error_code error;
  std::filesystem::path target = std::filesystem::read_symlink(path, error);
  return error ? path : target;
}

// The interrupt callback an input gets: the caller's, behind the read hook when one is set.
AVIOInterruptCB input_interrupt(const std::filesystem::path& path, const LocalInputOptions& options) {
  const std::lock_guard lock(read_hook_mutex);
  if (!read_hook) return {options.interrupt, options.interrupt_opaque};
  read_hook_chains.push_back(std::make_unique<ReadHookChain>(
      ReadHookChain{read_hook, hooked_name(path), options.interrupt, options.interrupt_opaque}));
  return {hooked_interrupt, read_hook_chains.back().get()};
}

// 0 for a regular file (links followed), else the error open_local_input gives.
int regular_file_status(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return AVERROR(errno);
  if (S_ISREG(info.st_mode)) return 0;
  return AVERROR(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
}

// A byte stream of the local file at `path` (AVIO_FLAG_READ or
// AVIO_FLAG_WRITE); release it with avio_closep.
int open_local_bytes(AVIOContext** io, const std::filesystem::path& path, int flags) {
  if (io == nullptr) return AVERROR(EINVAL);
  const std::string url = local_file_url(path);
  AVDictionary* settings = nullptr;
  if (av_dict_set(&settings, "protocol_whitelist", kLocalProtocols, 0) < 0) {
    av_dict_free(&settings);
    return AVERROR(ENOMEM);
  }
  const int status = avio_open2(io, url.c_str(), flags, nullptr, &settings);
  av_dict_free(&settings);
  return status;
}

}  // namespace

void set_input_read_hook(InputReadHook hook) {
  const std::lock_guard lock(read_hook_mutex);
  read_hook = hook ? std::make_shared<const InputReadHook>(std::move(hook)) : nullptr;
}

bool input_read_hook_set() {
  const std::lock_guard lock(read_hook_mutex);
  return read_hook != nullptr;
}

std::string local_file_url(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return "file:" + std::string(text.begin(), text.end());
}

std::filesystem::path descriptor_read_path(int descriptor) {
  if (descriptor < 0) return {};
  std::filesystem::path path(std::string(kDescriptorFolder) + std::to_string(descriptor));
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return path;
}

namespace {

// FFmpeg's open of `url`, reading the file at `path` through the protocols
// listed: 0 with `input` filled, or a negative FFmpeg error. The caller's
// options are copied; the entries FFmpeg did not use go to `unused`.
int open_url(FormatInputHandle& input, const std::filesystem::path& path, const std::string& url,
             const char* protocols, const AVInputFormat* format, const LocalInputOptions& options,
             AVDictionary** unused, bool ignore_index = false) {
  AVDictionary* settings = nullptr;
  if (options.options != nullptr && av_dict_copy(&settings, *options.options, 0) < 0) {
    av_dict_free(&settings);
    return AVERROR(ENOMEM);
  }
  const std::string allowed = allowed_demuxer_list();
  // Set last so that no caller option can widen them.
  if (av_dict_set(&settings, "protocol_whitelist", protocols, 0) < 0 ||
      av_dict_set(&settings, "protocol_blacklist", nullptr, 0) < 0 ||
      av_dict_set(&settings, "format_whitelist", allowed.c_str(), 0) < 0) {
    av_dict_free(&settings);
    return AVERROR(ENOMEM);
  }

  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) {
    av_dict_free(&settings);
    return AVERROR(ENOMEM);
  }
  context->io_open = open_own_url_only;
  if (ignore_index) context->flags |= AVFMT_FLAG_IGNIDX;
  context->interrupt_callback = input_interrupt(path, options);

  // On failure avformat_open_input frees the context itself.
  const int status = avformat_open_input(&context, url.c_str(), format, &settings);
  av_dict_set(&settings, "protocol_whitelist", nullptr, 0);
  av_dict_set(&settings, "format_whitelist", nullptr, 0);
  av_dict_free(unused);
  *unused = settings;
  if (status < 0) return status;
  input.reset(context);
  return 0;
}

std::mutex chained_segments_mutex;
std::vector<ChainedSegment> chained_segments;

void note_chained_segment(const std::filesystem::path& path, std::int64_t at) {
  const ChainedSegment chained{shown_input_name(path), at};
  const std::lock_guard lock(chained_segments_mutex);
  const bool known = std::any_of(chained_segments.begin(), chained_segments.end(), [&](const ChainedSegment& seen) {
    return seen.input == chained.input && seen.at == chained.at;
  });
  if (!known) chained_segments.push_back(chained);
}

// Indexes an input opened without its Cues by its blocks: FFmpeg's seek,
// finding no index, reads the file through once, noting each Cluster's key
// pictures as it goes; then back to its first Cluster. Without that index a
// seek ahead of the first key picture's time would fail with the input read
// to its end. 0, or a negative FFmpeg error.
int index_by_blocks(AVFormatContext* input) {
  constexpr std::int64_t kPastAnyEnd = std::numeric_limits<std::int64_t>::max() / AV_TIME_BASE;
  int status = av_seek_frame(input, -1, kPastAnyEnd, AVSEEK_FLAG_BACKWARD);
  if (status >= 0) status = av_seek_frame(input, -1, 0, AVSEEK_FLAG_BACKWARD);
  if (status >= 0) avformat_flush(input);
  return status;
}

// open_local_input without its refusal of a cut-short file, so that the
// refusal's sentence can name what the file lacks. A Matroska file that goes
// on past its segment's declared end is read as a file ending there: through
// FFmpeg's subfile protocol, which every later read, seek and size question
// of every reader meets, so none of them reads the bytes after it. One whose
// Cues name a Cluster where there is none is read without its Cues: every
// seek then finds its Clusters by their blocks.
int open_input(FormatInputHandle& input, const std::filesystem::path& path, const LocalInputOptions& options) {
  input.reset();
  if (const int status = regular_file_status(path); status < 0) return status;
  const std::string url = local_file_url(path);
  AVDictionary* unused = nullptr;
  int status = open_url(input, path, url, kLocalProtocols, options.format, options, &unused);
  if (status >= 0) {
    const auto declared = find_matroska_segment_end(input.get());
    std::optional<std::int64_t> end;
    if (declared && *declared < avio_size(input->pb)) {
      end = declared;
      if (const auto chained = find_chained_segment(input.get(), *end)) note_chained_segment(path, *chained);
    } else if (const auto chained = find_chained_segment_after_unknown_size(input.get())) {
      // A segment of unknown size ends where the next one begins.
      end = chained;
      note_chained_segment(path, *chained);
    }
    const bool bounded = end.has_value();
    const bool ignore_index = find_misplaced_cue(input.get()).has_value();
    if (bounded || ignore_index) {
      const AVInputFormat* format = input->iformat;
      input.reset();
      if (bounded) {
        status = open_url(input, path, "subfile,,start,0,end," + std::to_string(*end) + ",,:" + url,
                          kBoundedProtocols, format, options, &unused, ignore_index);
      } else {
        status = open_url(input, path, url, kLocalProtocols, format, options, &unused, ignore_index);
      }
      // The name was opened twice: the second open must find the segment the first did.
      if (status >= 0 && find_matroska_segment_end(input.get()) != declared) {
        input.reset();
        status = AVERROR(ESTALE);
      }
      if (status >= 0 && ignore_index) status = index_by_blocks(input.get());
      if (status < 0) input.reset();
    }
  }
  if (options.options != nullptr) {
    av_dict_free(options.options);
    *options.options = unused;
  } else {
    av_dict_free(&unused);
  }
  return status;
}

// The cut a file FFmpeg found no media in shows by its boxes (an MP4 or MOV
// whose moov lay past the cut or is missing) or its Matroska segment size,
// read through a byte stream of its name.
std::optional<CutShortInput> unopened_cut(const std::filesystem::path& path) {
  AVIOContext* io = nullptr;
  if (open_local_bytes(&io, path, AVIO_FLAG_READ) < 0) return std::nullopt;
  auto cut = find_cut_short_boxes(io);
  if (!cut) cut = find_cut_short_segment(io);
  avio_closep(&io);
  return cut;
}

std::mutex held_inputs_mutex;
std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> held_inputs;

// True when a request held the file at `path` larger than it is now.
bool shrank_under_a_request(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  const std::lock_guard lock(held_inputs_mutex);
  const auto held = held_inputs.find({static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)});
  return held != held_inputs.end() && held->second > static_cast<std::uint64_t>(info.st_size);
}

}  // namespace

void note_held_input(std::uint64_t device, std::uint64_t inode, std::uint64_t bytes) {
  const std::lock_guard lock(held_inputs_mutex);
  std::uint64_t& held = held_inputs[{device, inode}];
  held = std::max(held, bytes);
}

int open_local_input(FormatInputHandle& input, const std::filesystem::path& path,
                     const LocalInputOptions& options) {
  if (const int status = open_input(input, path, options); status < 0) {
    // FFmpeg's words for a file that ends before its moov, or inside it, or
    // (Matroska) inside an element of its header.
    const bool no_media = status == AVERROR_INVALIDDATA || status == AVERROR_EOF || status == AVERROR(EIO);
    return no_media && unopened_cut(path) ? kInputCutShort : status;
  }
  const auto cut = find_cut_short_input(input.get());
  const bool repairable = cut && cut->told == CutShortInput::Told::inside_packet && options.broken_off_packets;
  if (cut && !repairable && !shrank_under_a_request(path)) {
    input.reset();
    return kInputCutShort;
  }
  return 0;
}

std::string local_input_fault(int code, const std::filesystem::path& path) {
  if (code == AVERROR(ENOENT)) return "does not exist";
  if (code == AVERROR(EISDIR)) return "is a folder, not a file";
  if (code == AVERROR(EINVAL)) return "is not a regular file";
  if (code == kInputCutShort) {
    FormatInputHandle input;
    std::optional<CutShortInput> cut;
    cut = open_input(input, path, {}) >= 0 ? find_cut_short_input(input.get()) : unopened_cut(path);
    return cut ? cut_short_fault(*cut) : "is cut short: its index or header names more than its data holds";
  }
  return "does not open as media: " + error_text(code);
}

std::string unopened_source_sentence(std::string_view failed_step, const std::filesystem::path& path, int code) {
  if (code == kInputCutShort) return local_input_failure(path, code);
  return std::string(failed_step) + ": " + local_input_failure(path, code) +
         ". Check that the source is still accessible.";
}

std::vector<ChainedSegment> chained_segments_left_out() {
  const std::lock_guard lock(chained_segments_mutex);
  return chained_segments;
}

std::string chained_segment_sentence(const ChainedSegment& chained) {
  return "a second Matroska Segment after byte " + std::to_string(chained.at) + " of input " +
         chained.input.string() + " (chained file) is not read";
}

std::filesystem::path shown_input_name(const std::filesystem::path& path) {
  if (path.parent_path() != "/proc/self/fd") return path;
  std::error_code ignored;
  std::filesystem::path held = std::filesystem::read_symlink(path, ignored);
  return ignored ? path : held;
}

std::string local_input_failure(const std::filesystem::path& path, int code) {
  std::error_code ignored;
  const std::filesystem::path shown = shown_input_name(path);
  const bool regular = std::filesystem::is_regular_file(path, ignored);
  // FFmpeg gives EINVAL too, for a format it refuses in a regular file.
  const bool media = regular || (code != AVERROR(ENOENT) && code != AVERROR(EISDIR) && code != AVERROR(EINVAL));
  if (code == kInputCutShort) return "input " + shown.string() + " " + local_input_fault(code, path);
  std::string sentence = "input " + shown.string() + " " +
                         (media ? "does not open as media: " + error_text(code) : local_input_fault(code, path));
  if (regular && std::filesystem::file_size(path, ignored) == 0) sentence += " (the file is empty)";
  return sentence;
}

int open_local_input_with_streams(FormatInputHandle& input, const std::filesystem::path& path,
                                  const std::function<void(AVFormatContext& input)>& before_probe) {
  const std::optional<platform::OpenFileState> identity = platform::file_state(path);
  if (const int status = open_local_input(input, path); status < 0) return status;
  if (before_probe) before_probe(*input);
  if (const int status = find_stream_info_once(input.get(), path, identity); status < 0) {
    input.reset();
    return status;
  }
  return 0;
}

int open_local_output(AVIOContext** io, const std::filesystem::path& path) {
  return open_local_bytes(io, path, AVIO_FLAG_WRITE);
}

int restrict_output_to_local_files(AVFormatContext* output) {
  if (output == nullptr) return AVERROR(EINVAL);
  char* whitelist = av_strdup(kLocalProtocols);
  if (whitelist == nullptr) return AVERROR(ENOMEM);
  av_free(output->protocol_whitelist);
  output->protocol_whitelist = whitelist;
  av_freep(&output->protocol_blacklist);
  return 0;
}

int open_local_output(AVFormatContext* output, const std::filesystem::path& path) {
  if (const int status = restrict_output_to_local_files(output); status < 0) return status;

  const std::string url = local_file_url(path);
  AVDictionary* settings = nullptr;
  if (av_dict_set(&settings, "protocol_whitelist", kLocalProtocols, 0) < 0) {
    av_dict_free(&settings);
    return AVERROR(ENOMEM);
  }
  const int status =
      avio_open2(&output->pb, url.c_str(), AVIO_FLAG_WRITE, &output->interrupt_callback, &settings);
  av_dict_free(&settings);
  return status;
}

}  // namespace veltrane::media::ffmpeg
