#pragma once
// A file this process is still appending to, read on a second thread just
// behind the writer: each part is read while it is in the page cache, beside
// the write instead of in a second pass after it. Only for muxers that append
// and never seek back. Private to this folder.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"

struct AVDictionary;
struct AVInputFormat;
struct AVIOContext;

namespace veltrane::media::convert {

// A file one writer in this process is appending to, read as it grows: a
// read past the written end waits for more bytes, for the end of the writing
// (then end of file) or for its failure (then AVERROR_EXIT). The size is never
// told, as it is not known before the end. Reads come from one thread, the
// writer's calls from another.
class FollowedFile {
 public:
  explicit FollowedFile(int descriptor) : fd_(descriptor) {}
  FollowedFile(const FollowedFile&) = delete;
  FollowedFile& operator=(const FollowedFile&) = delete;

  // Writer side: more bytes may have reached the file.
  void grew();
  // Writer side: every byte is written (true) or the writing stopped for good (false).
  void finish(bool complete);

  // Reader side, in the shape of an AVIOContext's callbacks.
  int read(std::uint8_t* buffer, int size);
  std::int64_t seek(std::int64_t offset, int whence);

 private:
  enum class State { writing, complete, failed };
  int fd_;
  std::int64_t position_ = 0;
  std::atomic<State> state_{State::writing};
  std::atomic<bool> waiting_{false};
  std::uint64_t growth_ = 0;  // guarded by mutex_
  std::mutex mutex_;
  std::condition_variable changed_;
};

// A followed file opened by a demuxer on its own thread and handed to a
// reading callback there.
class FollowedInput {
 public:
  // Runs on the reading thread with the opened file (its byte stream lives as
  // long as this object, so the reading may keep the input).
  using Reading = std::function<void(ffmpeg::FormatInputHandle input)>;

  FollowedInput() = default;
  FollowedInput(const FollowedInput&) = delete;
  FollowedInput& operator=(const FollowedInput&) = delete;
  // A reading still running is told the writing failed and joined.
  ~FollowedInput();

  // Opens `written` for reading and starts the thread, which opens it as
  // `format` (null: found by content) with a copy of `settings` (demuxer and
  // format options) and calls `read`, unless the open fails. False when the
  // thread could not start.
  bool start(const std::filesystem::path& written, const AVInputFormat* format, const AVDictionary* settings,
             Reading read);
  bool started() const { return thread_.joinable(); }
  // Writer side, after each write into `written`, the writer's byte stream:
  // its position moves only when its buffer reached the file, and only then
  // is the reading woken.
  void wrote(const AVIOContext* written);
  // Ends the writing and waits for the reading; true when it was started and
  // the writing is complete.
  bool finish(bool complete);

 private:
  void run();
  int fd_ = -1;
  std::unique_ptr<FollowedFile> followed_;
  std::int64_t told_ = 0;  // the writer's position when the reading was last woken
  AVIOContext* io_ = nullptr;
  const AVInputFormat* format_ = nullptr;
  AVDictionary* settings_ = nullptr;
  Reading read_;
  std::thread thread_;
};

}  // namespace veltrane::media::convert
