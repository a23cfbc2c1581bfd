#pragma once
// The control channel of a running worker: a client connects, sends one text,
// receives one text and disconnects. Each text travels as one frame: a 32-bit
// little-endian byte count (at most 16777216) followed by the bytes. Texts
// are opaque here; the server only looks for the shutdown marker
// "command":"shutdown" in a request, after answering it.
//
// A pipe name is 1 to 64 letters, digits, '.', '_' or '-', optionally
// written with the prefix \\.\pipe\ ; any other name is refused before a path
// is formed. Only clients of this user (or root) are served.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace veltrane::core {

inline constexpr std::uint32_t control_frame_limit = 16777216;

// Byte count announced by a frame's 4-byte prefix; empty above control_frame_limit.
std::optional<std::uint32_t> control_frame_length(std::span<const std::byte, 4> prefix);

// The prefix of a frame of `count` bytes (at most control_frame_limit).
std::array<std::byte, 4> control_frame_prefix(std::uint32_t count);

using ControlRequestHandler = std::function<std::string(std::string_view request)>;

// Serves one request per connection on the calling thread, waiting up to
// `connect_timeout_ms` for each client and 5000 ms for each read and write.
// Result: 0 orderly stop (a shutdown request was answered, or `max_requests`
// requests when not 0); 2 invalid name or empty handler; 3 the pipe cannot be
// created (another server has the name); 4 reading a request or writing a
// reply failed; 5 no client within `connect_timeout_ms`. A handler exception
// reaches the caller after the connection is closed.
int serve_control_pipe(std::string_view name, const ControlRequestHandler& handler, std::uint64_t max_requests,
                       std::uint32_t connect_timeout_ms);

// Sends `request` and returns the reply; empty on any failure. Retries until
// a server appears or `connect_timeout_ms` passes; the request is written
// within `connect_timeout_ms` and the reply awaited for `response_timeout_ms`
// (0: `connect_timeout_ms`). A stop request ends the connection attempts and
// the wait for the reply.
std::optional<std::string> request_control_pipe(std::string_view name, std::string_view request,
                                                std::uint32_t connect_timeout_ms, std::uint32_t response_timeout_ms,
                                                std::stop_token stop = {});

}  // namespace veltrane::core
