#include "media/index/frame_count_check.h"

#include "media/index/frame_index_cache.h"

namespace veltrane::media::index {

std::string frame_count_mismatch(std::uint64_t given, std::uint64_t counted) {
  return "The frame count given (" + std::to_string(given) + ") differs from the source's " + std::to_string(counted) +
         " frames";
}

std::optional<std::uint64_t> session_frame_count(const SourceSession& session) {
  if (!session.fingerprint) return std::nullopt;
  return decoded_frame_count(session.read_path, 0, *session.fingerprint);
}

std::optional<std::string> frame_count_refusal(const SourceSession& session, std::uint64_t given) {
  const std::optional<std::uint64_t> counted = session_frame_count(session);
  if (!counted || *counted == given) return std::nullopt;
  return frame_count_mismatch(given, *counted);
}

}  // namespace veltrane::media::index
