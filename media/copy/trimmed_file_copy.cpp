#include "media/copy/trimmed_file_copy.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/paths.h"
#include "media/copy/source_guard.h"
#include "media/foundation/ffmpeg/error_text.h"
#include "platform/files.h"

extern "C" {
#include <libavutil/error.h>
}

namespace veltrane::media::copy {

namespace {

constexpr std::size_t copy_buffer_size = 1048576;

FileRangeCopyResult copy_failed(std::string error) { return {false, 0, std::move(error), {}}; }

}  // namespace

FileRangeCopyResult copy_file_range(const std::filesystem::path& source, const std::filesystem::path& destination,
                                    std::uint64_t start, std::uint64_t count) {
  if (core::same_file_path(source, destination)) return copy_failed("source and output must differ");
  const std::filesystem::path input = core::normalized_file_path(source);
  // The folder is resolved, not the name: a link at the output is replaced
  // like a file, never written through into its target's folder.
  const std::filesystem::path output =
      core::normalized_file_path(std::filesystem::absolute(destination).parent_path()) / destination.filename();
  // A folder, FIFO or device there is refused before the source is read.
  if (!platform::is_replaceable_destination(output)) return copy_failed("could not replace destination");

  // Held from before the first read to the publish: a range of a file cut
  // short or renamed over meanwhile is not a range of the source.
  const SourceGuard guard(input);
  const std::shared_ptr<const platform::ReadOnlyFile>& reader = guard.session().file;
  if (!reader) {
    FileRangeCopyResult unavailable = copy_failed("source file is unavailable");
    const std::string fault = core::regular_file_fault(input);
    unavailable.detail = "input " + source.string() + " " + (fault.empty() ? "cannot be opened" : fault);
    return unavailable;
  }
  const auto source_failure = [&guard](std::string error) {
    return copy_failed(guard.unchanged() ? std::move(error) : guard.change_reason());
  };
  // A write that failed names the output and the system's cause (a full disk).
  const auto write_failure = [&](int cause) {
    FileRangeCopyResult failed = source_failure("source read or output write failed");
    if (guard.unchanged()) failed.detail = ffmpeg::output_write_failure(output.string(), AVERROR(cause));
    return failed;
  };
  // A range cut at the source's end would pass with fewer bytes than asked:
  // the source is not the file the range was taken from.
  const std::uint64_t size = reader->size();
  if (count == 0 || start >= size || count > size - start) {
    std::string why = "requested byte range is empty or outside the source: ";
    if (count == 0) {
      why += "no byte is asked for";
    } else {
      why += "the byte count " + std::to_string(count) + " from byte " + std::to_string(start) +
             " reaches past the source's " + std::to_string(size) + " bytes";
    }
    return copy_failed(std::move(why));
  }

  // Reserved exclusively: a file of this name that someone else made is never
  // truncated or followed, and is left alone.
  auto work = platform::WorkFile::create(platform::unique_sibling(output, "veltrane-partial"));
  if (!work) return copy_failed("could not open source or temporary output");

  std::vector<char> buffer(copy_buffer_size);
  std::uint64_t copied = 0;
  while (copied < count) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), count - copied));
    const auto got = reader->read_at(start + copied, buffer.data(), want);
    // The work file goes with `work`.
    if (!got || *got == 0) return source_failure("source read or output write failed");
    if (!work->write(std::string_view(buffer.data(), *got))) return write_failure(errno);
    copied += *got;
  }
  if (!work->sync()) return write_failure(errno);
  if (!guard.unchanged()) return copy_failed(guard.change_reason());
  if (!work->publish(output)) return copy_failed("could not replace destination");
  return {true, count, {}, {}};
}

}  // namespace veltrane::media::copy
