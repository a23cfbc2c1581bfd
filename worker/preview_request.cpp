#include "worker/preview_request.h"

#include <algorithm>
#include <array>

#include "core/json_text.h"

namespace veltrane::worker {

namespace {

constexpr std::string_view white_space = " \t\n\v\f\r";
constexpr std::string_view name_characters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";

// One leading '+' allowed in front of the digits (and never before a sign).
std::optional<std::string_view> without_plus(std::string_view token) {
  if (!token.empty() && token.front() == '+') {
    token.remove_prefix(1);
    if (!token.empty() && token.front() == '-') return std::nullopt;
  }
  return token;
}

bool valid_name(std::string_view name) {
  return !name.empty() && name.size() <= 200 && name.find_first_not_of(name_characters) == std::string_view::npos;
}

}  // namespace

std::optional<PreviewRequest> parse_preview_request(std::string_view line) {
  std::array<std::string_view, 3> tokens;
  std::size_t count = 0;
  for (std::size_t at = line.find_first_not_of(white_space); at != std::string_view::npos;
       at = line.find_first_not_of(white_space, at)) {
    const std::size_t end = std::min(line.find_first_of(white_space, at), line.size());
    if (count == tokens.size()) return std::nullopt;
    tokens[count++] = line.substr(at, end - at);
    at = end;
  }
  if (count != tokens.size()) return std::nullopt;

  PreviewRequest request;
  const std::optional<std::string_view> frame = without_plus(tokens[0]);
  const std::optional<std::uint64_t> frame_index = frame ? core::parse_unsigned<std::uint64_t>(*frame) : std::nullopt;
  if (!frame_index) return std::nullopt;
  request.frame_index = *frame_index;
  if (tokens[1] != "none") {
    const std::optional<std::string_view> pts = without_plus(tokens[1]);
    request.pts = pts ? core::parse_signed<std::int64_t>(*pts) : std::nullopt;
    if (!request.pts) return std::nullopt;
  }
  if (!valid_name(tokens[2])) return std::nullopt;
  request.name = tokens[2];
  return request;
}

std::string preview_request_line(const PreviewRequest& request) {
  std::string line;
  core::append_json_unsigned(line, request.frame_index);
  line += ' ';
  if (request.pts) {
    core::append_json_integer(line, *request.pts);
  } else {
    line += "none";
  }
  line += ' ';
  line += request.name;
  return line;
}

}  // namespace veltrane::worker
