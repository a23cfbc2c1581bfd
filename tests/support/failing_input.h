/*
 * Gives FFmpeg read and seek callbacks over a plain file descriptor, whose own position is the
 * only record of where reading stands. The callbacks hold a pointer to the FailingFile, so it must
 * outlive the format handle that open fills.
 */
#pragma once
// A byte stream over a file that fails with EIO once `limit` bytes were read,
// as a failing disk or network share does.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace veltrane::test {

class FailingFile {
 public:
  FailingFile(const std::filesystem::path& path, std::int64_t limit)
      : fd_(::open(path.c_str(), O_RDONLY)), limit_(limit) {}
  ~FailingFile() {
    // Taken from the context, because FFmpeg may have replaced the buffer allocated in open;
    // avio_context_free does not free it.
    if (io_ != nullptr) av_freep(&io_->buffer);
    avio_context_free(&io_);
    if (fd_ >= 0) ::close(fd_);
  }
  FailingFile(const FailingFile&) = delete;
  FailingFile& operator=(const FailingFile&) = delete;

  int open(media::ffmpeg::FormatInputHandle& input) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(4096));
    io_ = avio_alloc_context(buffer, 4096, 0, this, read, nullptr, seek);
    AVFormatContext* format = avformat_alloc_context();
    format->pb = io_;
    // Closing the input then leaves io_ to the destructor.
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    const int status = avformat_open_input(&format, nullptr, nullptr, nullptr);
    // On failure avformat_open_input frees the format itself, so `input` stays untouched.
    if (status >= 0) input.reset(format);
    return status;
  }

 private:
  static int read(void* opaque, std::uint8_t* data, int size) {
    auto* self = static_cast<FailingFile*>(opaque);
    const off_t at = ::lseek(self->fd_, 0, SEEK_CUR);
    if (at >= self->limit_) return AVERROR(EIO);
    // A read stops short at the limit: with a limit of 5000, requests of 4096 return 4096, then
    // 904, then EIO. A file that ends earlier gives a normal end of file.
    const ssize_t got = ::read(self->fd_, data, static_cast<std::size_t>(std::min<std::int64_t>(size, self->limit_ - at)));
    return got > 0 ? static_cast<int>(got) : AVERROR_EOF;
  }
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<FailingFile*>(opaque);
    // The size leaves the reading position where it was.
    if (whence & AVSEEK_SIZE) {
      struct stat status {};
      return ::fstat(self->fd_, &status) == 0 ? status.st_size : -1;
    }
    // lseek does not know FFmpeg's force bit, so it is masked out.
    return ::lseek(self->fd_, offset, whence & ~AVSEEK_FORCE);
  }
  int fd_;
  std::int64_t limit_;
  AVIOContext* io_ = nullptr;
};

}  // namespace veltrane::test
