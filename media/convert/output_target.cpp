/*
 * Two ways of writing share one interface. Without a reservation, the calls go on to the muxer's
 * work file; with one, open_file() opens the caller's file into fd_ and the muxer writes through
 * that descriptor. The order is create(), open_file(), close_file() and publish(). published_ is
 * the state that tells discard(), which the destructor and each new create() also run, whether the
 * reserved file keeps its bytes.
 */
#include "media/convert/output_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace veltrane::media::convert {

int ConvertOutput::create(const std::filesystem::path& target, const char* format_name) {
  discard();
  published_ = false;
  return muxed_.create(target, format_name);
}

int ConvertOutput::open_file() {
  if (!reserved_) return muxed_.open_file();
  AVFormatContext* context = muxed_.context();
  if (context == nullptr || fd_ >= 0) return AVERROR(EINVAL);
  if (context->oformat->flags & AVFMT_NOFILE) return 0;
  const int fd = ::open(reserved_->path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return AVERROR(errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != reserved_->device ||
      info.st_ino != reserved_->inode) {
    ::close(fd);
    return AVERROR(EPERM);
  }
  // fd_ is set only after the identity check, so a file other than the reserved one is closed
  // untruncated. Later failures leave it to discard() to close.
  fd_ = fd;
  if (::ftruncate(fd_, 0) != 0) return AVERROR(errno);
  return ffmpeg::attach_descriptor_output(context, &fd_, reserved_->path);
}

int ConvertOutput::close_file() { return muxed_.close_file(); }

int ConvertOutput::publish(ffmpeg::MuxedOutput::Publish mode) {
  if (!reserved_) {
    const int status = release_ ? muxed_.publish_released(release_) : muxed_.publish(mode);
    if (status >= 0) published_ = true;
    return status;
  }
  // Closing comes before the sync, so that what closing still writes is synced too.
  if (const int status = muxed_.close_file(); status < 0) return status;
  if (fd_ < 0) return AVERROR(EINVAL);
  if (::fsync(fd_) != 0) return AVERROR(errno);
  published_ = true;
  return 0;
}

void ConvertOutput::discard() {
  muxed_.discard();
  if (fd_ >= 0) {
    // The caller owns the name: a failed write leaves it empty, never gone.
    if (!published_ && ::ftruncate(fd_, 0) == 0) ::fsync(fd_);
    ::close(fd_);
    fd_ = -1;
  }
}

std::filesystem::path ConvertOutput::written_path() const {
  if (!reserved_) return muxed_.work_path();
  if (fd_ < 0) return {};
  return "/proc/self/fd/" + std::to_string(fd_);
}

}  // namespace veltrane::media::convert
