#pragma once
// The read-back audit of a transport stream run beside its copy: the mpegts
// muxer only appends, so a second thread can read each finished part of the
// work file behind the writer, while it is still in the page cache, instead
// of a second pass after the copy. Private to this folder.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "media/convert/remux_audit.h"

struct AVIOContext;

namespace veltrane::media {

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

// The reading half of the audit on its own thread, over a followed work file.
class FollowingRemuxAudit {
 public:
  FollowingRemuxAudit() = default;
  FollowingRemuxAudit(const FollowingRemuxAudit&) = delete;
  FollowingRemuxAudit& operator=(const FollowingRemuxAudit&) = delete;
  // A reading still running when the audit is dropped is told the writing failed and joined.
  ~FollowingRemuxAudit();

  // Opens `written` for reading and starts the thread; false when it cannot.
  bool start(const std::filesystem::path& written, RemuxAuditExpectations plan);
  bool started() const { return thread_.joinable(); }
  // The writer's side of the file, for grew().
  FollowedFile* file() { return followed_.get(); }
  // Ends the writing and waits for the reading: what it found, or null when
  // the writing failed or the file could not be opened as a media file. The
  // reading lives as long as this audit.
  const RemuxReadBack* finish(bool complete);

 private:
  void run();
  int fd_ = -1;
  std::unique_ptr<FollowedFile> followed_;
  AVIOContext* io_ = nullptr;
  RemuxAuditExpectations plan_;
  RemuxReadBack back_;
  bool read_ = false;
  std::thread thread_;
};

}  // namespace veltrane::media
