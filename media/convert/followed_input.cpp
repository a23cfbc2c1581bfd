#include "media/convert/followed_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

namespace veltrane::media::convert {
namespace {

// Large reads keep the system calls few; the writers hand over as much at a time.
constexpr int kBufferBytes = 1 << 18;
// A bound on each wait, should a growth be told while the reader was not yet waiting.
constexpr std::chrono::milliseconds kLongestWait{5};

int read_followed(void* opaque, std::uint8_t* buffer, int size) {
  return static_cast<FollowedFile*>(opaque)->read(buffer, size);
}

std::int64_t seek_followed(void* opaque, std::int64_t offset, int whence) {
  return static_cast<FollowedFile*>(opaque)->seek(offset, whence);
}

// The file is read through its byte stream only; a demuxer asking for any
// other resource is refused.
int refuse_other_files(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

}  // namespace

void FollowedFile::grew() {
  {
    const std::lock_guard lock(mutex_);
    ++growth_;
  }
  if (waiting_.load(std::memory_order_acquire)) changed_.notify_one();
}

void FollowedFile::finish(bool complete) {
  {
    const std::lock_guard lock(mutex_);
    state_.store(complete ? State::complete : State::failed, std::memory_order_release);
  }
  changed_.notify_all();
}

int FollowedFile::read(std::uint8_t* buffer, int size) {
  if (size <= 0) return 0;
  for (;;) {
    // Taken before the read: a file complete before an empty read has truly ended.
    const State seen = state_.load(std::memory_order_acquire);
    if (seen == State::failed) return AVERROR_EXIT;
    std::uint64_t growth = 0;
    {
      const std::lock_guard lock(mutex_);
      growth = growth_;
    }
    const ssize_t got = ::pread(fd_, buffer, static_cast<std::size_t>(size), position_);
    if (got > 0) {
      position_ += got;
      return static_cast<int>(got);
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
    if (seen == State::complete) return AVERROR_EOF;
    std::unique_lock lock(mutex_);
    waiting_.store(true, std::memory_order_release);
    changed_.wait_for(lock, kLongestWait,
                      [&] { return growth_ != growth || state_.load(std::memory_order_acquire) != State::writing; });
    waiting_.store(false, std::memory_order_release);
  }
}

std::int64_t FollowedFile::seek(std::int64_t offset, int whence) {
  std::int64_t target = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = position_ + offset; break;
    default: return AVERROR(ENOSYS);  // the size, and the end, are not known while the file grows
  }
  if (target < 0) return AVERROR(EINVAL);
  position_ = target;
  return target;
}

FollowedInput::~FollowedInput() {
  if (thread_.joinable()) {
    followed_->finish(false);
    thread_.join();
  }
  if (io_ != nullptr) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  av_dict_free(&settings_);
  if (fd_ >= 0) ::close(fd_);
}

bool FollowedInput::start(const std::filesystem::path& written, const AVInputFormat* format,
                          const AVDictionary* settings, Reading read) {
  if (thread_.joinable() || fd_ >= 0) return false;
  fd_ = ::open(written.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  followed_ = std::make_unique<FollowedFile>(fd_);
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
  if (buffer == nullptr) return false;
  io_ = avio_alloc_context(buffer, kBufferBytes, 0, followed_.get(), read_followed, nullptr, seek_followed);
  if (io_ == nullptr) {
    av_free(buffer);
    return false;
  }
  if (settings != nullptr && av_dict_copy(&settings_, settings, 0) < 0) return false;
  format_ = format;
  read_ = std::move(read);
  thread_ = std::thread([this] { run(); });
  return true;
}

void FollowedInput::wrote(const AVIOContext* written) {
  if (!followed_ || written == nullptr || written->pos == told_) return;
  told_ = written->pos;
  followed_->grew();
}

void FollowedInput::run() {
  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) return;
  context->pb = io_;
  context->flags |= AVFMT_FLAG_CUSTOM_IO;
  context->io_open = refuse_other_files;
  // Frees the context on failure; the byte stream stays ours.
  if (avformat_open_input(&context, "", format_, &settings_) < 0) return;
  read_(ffmpeg::FormatInputHandle(context));
}

bool FollowedInput::finish(bool complete) {
  if (!thread_.joinable()) return false;
  followed_->finish(complete);
  thread_.join();
  return complete;
}

}  // namespace veltrane::media::convert
