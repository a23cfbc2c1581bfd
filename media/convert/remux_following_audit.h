#pragma once
// The read-back audit of a transport stream run beside its copy: the mpegts
// muxer only appends, so a second thread can read each finished part of the
// work file behind the writer, while it is still in the page cache, instead
// of a second pass after the copy. Private to this folder.

#include <filesystem>

#include "media/convert/followed_input.h"
#include "media/convert/remux_audit.h"

namespace veltrane::media::convert {

// The reading half of the audit on its own thread, over a followed work file.
class FollowingRemuxAudit {
 public:
  FollowingRemuxAudit() = default;
  FollowingRemuxAudit(const FollowingRemuxAudit&) = delete;
  FollowingRemuxAudit& operator=(const FollowingRemuxAudit&) = delete;
  // A reading still running when the audit is dropped is told the writing failed and joined.
  ~FollowingRemuxAudit() { input_.finish(false); }

  // Opens `written` for reading and starts the thread; false when it cannot.
  bool start(const std::filesystem::path& written, RemuxAuditExpectations plan);
  bool started() const { return input_.started(); }
  // The writer's side of the file, for wrote().
  FollowedInput* file() { return &input_; }
  // Ends the writing and waits for the reading: what it found, or null when
  // the writing failed or the file could not be opened as a media file. The
  // reading lives as long as this audit.
  const RemuxReadBack* finish(bool complete);

 private:
  // Declared first: its byte stream outlives the input the reading keeps in back_.
  FollowedInput input_;
  RemuxAuditExpectations plan_;
  RemuxReadBack back_;
  bool read_ = false;
};

}  // namespace veltrane::media::convert
