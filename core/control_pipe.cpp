/*
 * Carries one request and one reply over each local socket connection, both as length-prefixed
 * frames. Server and client go through the same pipe_name, read_frame and write_frame, which keeps
 * path, frame layout and size limit equal on both sides. The server loops on the calling thread
 * through accept, read, handler, write and close; the client polls until it is connected, then
 * writes once and reads once.
 */
#include "core/control_pipe.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <span>
#include <thread>

#include "platform/local_socket.h"
#include "platform/object_names.h"

namespace veltrane::core {

namespace {

constexpr int served_stop = 0;
constexpr int invalid_name = 2;
constexpr int cannot_create = 3;
constexpr int transfer_failed = 4;
constexpr int no_client = 5;

constexpr std::uint32_t transfer_timeout_ms = 5000;
// Matched byte for byte, so a request with a blank after the colon does not stop the server.
constexpr std::string_view shutdown_marker = "\"command\":\"shutdown\"";
constexpr std::string_view pipe_prefix = "\\\\.\\pipe\\";

// The name without the Windows namespace prefix; empty when it is not a pipe name.
std::optional<std::string_view> pipe_name(std::string_view name) {
  // Stripped before the check, so the long and the short spelling of a name lead to the same
  // socket path.
  if (name.starts_with(pipe_prefix)) name.remove_prefix(pipe_prefix.size());
  if (!platform::is_object_name(name, platform::max_local_socket_name)) return std::nullopt;
  return name;
}

bool write_frame(platform::LocalSocket& socket, std::string_view text, std::uint32_t timeout_ms) {
  // Checked before the cast below, which therefore cannot cut off high bits of the size.
  if (text.size() > control_frame_limit) return false;
  const auto prefix = control_frame_prefix(static_cast<std::uint32_t>(text.size()));
  if (!socket.send_all(prefix, timeout_ms)) return false;
  return socket.send_all(std::as_bytes(std::span(text.data(), text.size())), timeout_ms);
}

std::optional<std::string> read_frame(platform::LocalSocket& socket, std::uint32_t timeout_ms,
                                      std::stop_token stop) {
  std::array<std::byte, 4> prefix {};
  if (!socket.receive_all(prefix, timeout_ms, stop)) return std::nullopt;
  const auto count = control_frame_length(prefix);
  if (!count) return std::nullopt;
  // The count has already passed control_frame_limit, so a peer's prefix can make this allocate
  // 16777216 bytes at most.
  std::string text(*count, '\0');
  if (!socket.receive_all(std::as_writable_bytes(std::span(text.data(), text.size())), timeout_ms, stop)) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::optional<std::uint32_t> control_frame_length(std::span<const std::byte, 4> prefix) {
  // Each byte is widened before its shift, so the top byte stays unsigned. Bytes 02 01 00 00 give
  // 2 + 256 = 258.
  const std::uint32_t count = std::to_integer<std::uint32_t>(prefix[0]) |
                              (std::to_integer<std::uint32_t>(prefix[1]) << 8) |
                              (std::to_integer<std::uint32_t>(prefix[2]) << 16) |
                              (std::to_integer<std::uint32_t>(prefix[3]) << 24);
  if (count > control_frame_limit) return std::nullopt;
  return count;
}

std::array<std::byte, 4> control_frame_prefix(std::uint32_t count) {
  return {std::byte(count & 0xFF), std::byte((count >> 8) & 0xFF), std::byte((count >> 16) & 0xFF),
          std::byte((count >> 24) & 0xFF)};
}

int serve_control_pipe(std::string_view name, const ControlRequestHandler& handler, std::uint64_t max_requests,
                       std::uint32_t connect_timeout_ms) {
  const auto valid_name = pipe_name(name);
  // Calling an empty std::function would throw, so it is refused before a socket is created.
  if (!valid_name || !handler) return invalid_name;
  const auto path = platform::local_socket_path(*valid_name);
  if (!path) return cannot_create;  // no usable runtime folder
  auto listener = platform::LocalListener::listen(*path);
  if (!listener) return cannot_create;

  std::uint64_t served = 0;
  for (;;) {
    // The timeout starts anew for each client; it limits the idle time between requests, not the
    // server's whole run.
    auto connection = listener->accept_peer(connect_timeout_ms);
    if (!connection) return no_client;
    // A default stop token never signals a stop, so this wait ends by data, failure or timeout.
    const auto request = read_frame(*connection, transfer_timeout_ms, {});
    if (!request) return transfer_failed;
    const std::string reply = handler(*request);
    const bool written = write_frame(*connection, reply, transfer_timeout_ms);
    // The connection is finished and closed before the write result is examined, so a failed reply
    // takes the same closing path.
    connection->finish_sending();
    connection.reset();
    if (!written) return transfer_failed;
    if (request->find(shutdown_marker) != std::string::npos) return served_stop;
    ++served;
    // With max_requests 2 the second answered request makes served 2 and ends the loop; 0 sets no
    // limit. A shutdown request returns earlier and is not counted.
    if (max_requests != 0 && served >= max_requests) return served_stop;
  }
}

std::optional<std::string> request_control_pipe(std::string_view name, std::string_view request,
                                                std::uint32_t connect_timeout_ms, std::uint32_t response_timeout_ms,
                                                std::stop_token stop) {
  if (request.size() > control_frame_limit) return std::nullopt;
  const auto valid_name = pipe_name(name);
  if (!valid_name) return std::nullopt;
  const auto path = platform::local_socket_path(*valid_name);
  if (!path) return std::nullopt;

  using Clock = std::chrono::steady_clock;
  // Fixed once, so all attempts share one time budget.
  const auto deadline = Clock::now() + std::chrono::milliseconds(connect_timeout_ms);
  platform::LocalSocket socket;
  for (;;) {
    if (stop.stop_requested()) return std::nullopt;
    auto connection = platform::connect_local_socket(*path);
    if (connection.outcome == platform::ConnectOutcome::connected) {
      socket = std::move(connection.socket);
      break;
    }
    if (connection.outcome == platform::ConnectOutcome::failed) return std::nullopt;
    const auto now = Clock::now();
    // Tested after an attempt, so a timeout of 0 still tries to connect once. The sleep below is
    // cut to the time left and does not run past the deadline on purpose.
    if (now >= deadline) return std::nullopt;
    // No server at this moment, also between two requests of a running one.
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(10)));
  }

  if (!write_frame(socket, request, connect_timeout_ms)) return std::nullopt;
  return read_frame(socket, response_timeout_ms == 0 ? connect_timeout_ms : response_timeout_ms, stop);
}

}  // namespace veltrane::core
