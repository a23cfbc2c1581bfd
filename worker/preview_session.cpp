#include "worker/preview_session.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "core/json_text.h"
#include "core/shared_preview.h"
#include "media/preview/bgra_conversion.h"
#include "media/preview/preview_decode_session.h"
#include "worker/mode_output.h"

namespace veltrane::worker {

namespace {

using Clock = std::chrono::steady_clock;
using Picture = std::shared_ptr<core::PreviewFrame>;

constexpr int acknowledgement_polls = 1000;
constexpr std::chrono::milliseconds acknowledgement_poll_interval{5};
constexpr std::chrono::milliseconds cancel_check_interval{2};
constexpr std::size_t read_block = 64 * 1024;

// Standard input read with read(2) in blocks; lines split here, none longer
// than max_request_line held.
class RequestLines {
 public:
  enum class Kind { line, end, too_long };

  Kind next(std::string& line) {
    std::size_t scanned = 0;
    for (;;) {
      const std::size_t feed = pending_.find('\n', scanned);
      if (feed != std::string::npos) {
        if (feed > max_request_line) return Kind::too_long;
        line.assign(pending_, 0, feed);
        pending_.erase(0, feed + 1);
        return Kind::line;
      }
      if (pending_.size() > max_request_line) return Kind::too_long;
      if (ended_) {
        if (pending_.empty()) return Kind::end;
        line = std::move(pending_);  // a last line without a line feed
        pending_.clear();
        return Kind::line;
      }
      scanned = pending_.size();
      const ssize_t got = ::read(0, block_.data(), block_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ended_ = true;  // the end of input or a read error ends the session alike
        continue;
      }
      pending_.append(block_.data(), static_cast<std::size_t>(got));
    }
  }

 private:
  std::vector<char> block_ = std::vector<char>(read_block);
  std::string pending_;
  bool ended_ = false;
};

void emit(const std::string& line) { print_mode_text(line, true); }

std::string event_line(std::string_view event) {
  return "{\"schema\":\"worker-preview-shared-v1\",\"event\":\"" + std::string(event) + "\"";
}

bool await_acknowledgement(const core::SharedPreviewPublisher& publisher) {
  for (int poll = 0; poll < acknowledgement_polls && !publisher.acknowledged(); ++poll) {
    std::this_thread::sleep_for(acknowledgement_poll_interval);  // resumed after a signal
  }
  return publisher.acknowledged();
}

// What one request keeps while it is served.
class RequestServer {
 public:
  RequestServer(const std::string& cancel_file, const PreviewRequest& request, std::uint64_t& sequence,
                core::PreviewFrame& converted)
      : cancel_file_(cancel_file), request_(request), sequence_(sequence), converted_(converted) {}

  // The cancel file is looked at at once, then at most every 2 ms; once seen
  // the request stays cancelled.
  bool cancelled() {
    if (cancelled_) return true;
    if (cancel_file_.empty()) return false;
    const Clock::time_point now = Clock::now();
    if (now < next_check_) return cancelled_;
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(cancel_file_, error);
    if (status.type() != std::filesystem::file_type::not_found && !error &&
        status.type() != std::filesystem::file_type::none) {
      cancelled_ = true;
    }
    next_check_ = now + cancel_check_interval;
    return cancelled_;
  }

  // An earlier picture on the way: published under the request's name and
  // awaited; one not acknowledged ends the session after the decode.
  void offer_provisional(const Picture& picture) {
    if (cancelled()) return;
    if (!picture || !media::preview::convert_preview_to_bgra_into(*picture, 0, 0, converted_)) return;
    converted_.sequence = ++sequence_;
    std::optional<core::SharedPreviewPublisher> publisher =
        core::SharedPreviewPublisher::publish(request_.name, converted_);
    if (!publisher) return;
    std::string line = event_line("provisional") + ",\"sequence\":";
    core::append_json_unsigned(line, converted_.sequence);
    emit(line + "}");
    provisional_failed_ = !await_acknowledgement(*publisher);
  }

  bool provisional_failed() const { return provisional_failed_; }

 private:
  const std::string& cancel_file_;
  const PreviewRequest& request_;
  std::uint64_t& sequence_;
  core::PreviewFrame& converted_;
  bool cancelled_ = false;
  Clock::time_point next_check_{};
  bool provisional_failed_ = false;
};

}  // namespace

std::int32_t preview_thumbnail_height(std::int32_t frame_width, std::int32_t frame_height, int thumbnail_width) {
  if (thumbnail_width <= 0 || frame_width <= 0) return 0;
  const std::int64_t height = std::max<std::int64_t>(1, std::int64_t{frame_height} * thumbnail_width / frame_width);
  return static_cast<std::int32_t>(std::min<std::int64_t>(height, std::numeric_limits<std::int32_t>::max()));
}

int preview_session(const std::string& input, const std::string& cancel_file, int thumbnail_width,
                    bool progressive) {
  media::preview::PreviewDecodeSession session(input, true);
  std::uint64_t sequence = 0;
  // One BGRA record for every picture of the session: its pixel memory is
  // allocated and first touched once, not for every request.
  core::PreviewFrame converted;
  RequestLines lines;
  std::string line;
  for (;;) {
    switch (lines.next(line)) {
      case RequestLines::Kind::end: return exit_passed;
      case RequestLines::Kind::too_long: return exit_invalid_request;
      case RequestLines::Kind::line: break;
    }
    if (line == "quit") return exit_passed;
    const std::optional<PreviewRequest> request = parse_preview_request(line);
    if (!request) return exit_invalid_request;

    RequestServer server(cancel_file, *request, sequence, converted);
    media::preview::PreviewDecodeSession::ProvisionalSink sink;
    if (progressive && thumbnail_width <= 0) sink = [&server](Picture picture) { server.offer_provisional(picture); };
    const Picture frame = session.decode(request->frame_index, request->pts, [&server] { return server.cancelled(); },
                                         sink);
    if (server.provisional_failed()) return exit_not_passed;
    const bool converted_ok =
        frame &&
        media::preview::convert_preview_to_bgra_into(
            *frame, thumbnail_width, preview_thumbnail_height(frame->width, frame->height, thumbnail_width), converted);
    if (server.cancelled()) {
      emit(event_line("cancelled") + ",\"status\":\"CANCELLED\"}");
      continue;
    }
    if (!converted_ok) {
      emit(event_line("failed") + ",\"status\":\"FAILED\"}");
      continue;
    }
    converted.sequence = ++sequence;
    std::optional<core::SharedPreviewPublisher> publisher =
        core::SharedPreviewPublisher::publish(request->name, converted);
    if (!publisher) return exit_not_passed;
    std::string ready = event_line("ready") + ",\"mapping\":\"" + request->name + "\",\"sequence\":";
    core::append_json_unsigned(ready, converted.sequence);
    ready += ",\"frame_index\":";
    core::append_json_unsigned(ready, request->frame_index);
    emit(ready + "}");
    if (!await_acknowledgement(*publisher)) return exit_not_passed;  // the publisher releases the mapping
    publisher.reset();
    emit(event_line("completed") + ",\"status\":\"PASSED\"}");
  }
}

}  // namespace veltrane::worker
