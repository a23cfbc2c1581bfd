/*
 * Runs a muxer over a plain file descriptor and moves the finished file to its target only on
 * request. After create() allocates the muxer, an open call attaches a byte stream, close_file()
 * flushes and frees it, and a publish call moves the work file; publishing closes first, so a
 * write error found there stops the move. The stream keeps a pointer to fd_, so the object must
 * stay in place while it is open. The descriptor itself belongs to the WorkFile or, for a caller's
 * own file, to reserved_fd_.
 */
#include "media/foundation/ffmpeg/muxed_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/payload/audio_run.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace veltrane::media::ffmpeg {
namespace {

// Large writes keep the system calls few; the Matroska muxer hands over whole clusters.
constexpr int kBufferBytes = 1 << 18;

// write(2) may take fewer bytes than asked, so the loop resumes where it stopped: if the first
// call takes 100000 of 262144 bytes, the next sends 162144 from data + 100000. An interrupted call
// is retried; any other error ends the write.
int write_descriptor(void* opaque, std::uint8_t* data, int size) {
  const int fd = *static_cast<int*>(opaque);
  int done = 0;
  while (done < size) {
    const ssize_t written = ::write(fd, data + done, static_cast<std::size_t>(size - done));
    if (written < 0) {
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
    done += static_cast<int>(written);
  }
  return size;
}

std::int64_t seek_descriptor(void* opaque, std::int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  // A size query must leave the file position alone, so it is answered by fstat.
  if (whence & AVSEEK_SIZE) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : AVERROR(errno);
  }
  // AVSEEK_FORCE is a libavformat hint bit that lseek would reject as part of whence, so it is
  // masked off.
  const off_t position = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return position < 0 ? AVERROR(errno) : static_cast<std::int64_t>(position);
}

}  // namespace

int attach_descriptor_output(AVFormatContext* context, int* fd, const std::filesystem::path& path) {
  if (context == nullptr || fd == nullptr) return AVERROR(EINVAL);
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
  if (buffer == nullptr) return AVERROR(ENOMEM);
  AVIOContext* io = avio_alloc_context(buffer, kBufferBytes, 1, fd, nullptr, write_descriptor, seek_descriptor);
  if (io == nullptr) {
    // The buffer is still ours when no context was made to hold it.
    av_free(buffer);
    return AVERROR(ENOMEM);
  }
  // From here the stream hangs on the context, so a failure below leaves it for close_file() to
  // release.
  context->pb = io;
  context->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Copied before the old URL is freed, so a failed allocation leaves the context with a valid
  // one.
  char* url = av_strdup(local_file_url(path).c_str());
  if (url == nullptr) return AVERROR(ENOMEM);
  av_free(context->url);
  context->url = url;
  return 0;
}

int MuxedOutput::create(const std::filesystem::path& target, const char* format_name) {
  // Dropping the earlier muxer and work file lets one object serve several outputs; checksums_
  // survives this.
  discard();
  target_ = target;
  AVFormatContext* context = nullptr;
  const int status = avformat_alloc_output_context2(&context, nullptr, format_name, nullptr);
  if (status < 0) return status;
  if (context == nullptr) return AVERROR(ENOMEM);
  context_ = context;
  // A string_view cannot be built from a null pointer, so a missing name becomes an empty one.
  const std::string_view format(format_name != nullptr ? format_name : "");
  partial_frames_ = format == "matroska" || format == "webm";
  // Only Matroska writes them; other muxers have no such option to refuse.
  if (!checksums_ && context_->priv_data != nullptr) av_opt_set_int(context_->priv_data, "write_crc32", 0, 0);
  return restrict_output_to_local_files(context_);
}

int MuxedOutput::open_file() { return open_file(platform::unique_sibling(target_, "veltrane-work")); }

int MuxedOutput::open_file(const std::filesystem::path& work_name) {
  if (context_ == nullptr || work_) return AVERROR(EINVAL);
  if (context_->oformat->flags & AVFMT_NOFILE) return 0;
  // Cleared so that a failure which sets no errno is reported as EIO, not as some earlier call's
  // error.
  errno = 0;
  auto work = platform::WorkFile::create(work_name);
  if (!work) return AVERROR(errno != 0 ? errno : EIO);
  return open_file(std::move(*work));
}

int MuxedOutput::open_file(platform::WorkFile work) {
  if (context_ == nullptr || work_ || work.descriptor() < 0) return AVERROR(EINVAL);
  if (context_->oformat->flags & AVFMT_NOFILE) return 0;
  work_ = std::move(work);
  // The descriptor lives in the WorkFile, which outlives the byte stream.
  fd_ = work_->descriptor();
  return attach_descriptor_output(context_, &fd_, work_->path());
}

int MuxedOutput::open_reserved_file(const std::filesystem::path& reserved) {
  if (context_ == nullptr || work_ || reserved_fd_ >= 0) return AVERROR(EINVAL);
  const int fd = ::open(reserved.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return AVERROR(errno);
  struct stat info {};
  // The order matters: the file is emptied only once fstat has shown it to be a regular one.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::ftruncate(fd, 0) != 0) {
    // Saved before close(), which may overwrite errno.
    const int error = errno != 0 ? errno : EINVAL;
    ::close(fd);
    // Anything but a regular file gives EINVAL whatever errno holds; a failed truncation reports
    // its own error.
    return AVERROR(S_ISREG(info.st_mode) ? error : EINVAL);
  }
  reserved_fd_ = fd;
  fd_ = fd;
  return attach_descriptor_output(context_, &fd_, reserved);
}

// May be called again: with the stream gone and reserved_fd_ at -1 it returns 0. A write error is
// therefore reported once, and the caller must act on that first result.
int MuxedOutput::close_file() {
  int status = 0;
  if (context_ != nullptr && context_->pb != nullptr) {
    AVIOContext* io = context_->pb;
    avio_flush(io);
    status = io->error;
    // Freed through the context because libavformat may have replaced the buffer allocated at
    // attachment, and avio_context_free does not free it.
    av_freep(&io->buffer);
    avio_context_free(&io);
    context_->pb = nullptr;
  }
  if (reserved_fd_ >= 0) {
    // An earlier write error takes precedence over one from close().
    if (::close(reserved_fd_) != 0 && status >= 0) status = AVERROR(errno);
    reserved_fd_ = -1;
  }
  return status < 0 ? status : 0;
}

int MuxedOutput::publish(Publish mode) {
  if (const int status = close_file(); status < 0) return status;
  if (!work_) return AVERROR(EINVAL);
  errno = 0;
  bool taken = false;
  const bool moved = mode == Publish::replace ? work_->publish_replacing(target_)
                                              : work_->publish_new(target_, nullptr, &taken);
  if (moved) return 0;
  if (taken) return AVERROR(EEXIST);
  return AVERROR(errno != 0 ? errno : EIO);
}

int MuxedOutput::publish_released(const platform::ReleaseReservation& release) {
  if (!release) return publish(Publish::replace);
  // A failed release leaves the work file unpublished: it goes with discard().
  if (!release()) return AVERROR(EEXIST);
  return publish(Publish::no_replace);
}

int MuxedOutput::publish_first_free(const std::function<std::filesystem::path()>& next_name, int attempts,
                                    std::filesystem::path* published, platform::FileIdentity* identity) {
  if (const int status = close_file(); status < 0) return status;
  if (!work_) return AVERROR(EINVAL);
  errno = 0;
  if (work_->publish_new_first_free(next_name, attempts, published, identity)) return 0;
  return AVERROR(errno != 0 ? errno : EIO);
}

void MuxedOutput::discard() {
  // The flush still writes to the descriptor, so it must come before the WorkFile is reset;
  // avformat_free_context does not release a custom stream either.
  close_file();
  if (context_ != nullptr) {
    avformat_free_context(context_);
    context_ = nullptr;
  }
  work_.reset();
}

bool MuxedOutput::hand_over_played_samples(AVPacket& packet, const AVCodecParameters& parameters,
                                           std::int64_t played_samples) const {
  return !partial_frames_ || payload::mark_partial_audio_frame(packet, parameters, played_samples);
}

const std::filesystem::path& MuxedOutput::work_path() const {
  // Gives the returned reference something lasting to refer to when there is no work file.
  static const std::filesystem::path none;
  return work_ ? work_->path() : none;
}

}  // namespace veltrane::media::ffmpeg
