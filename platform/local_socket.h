#pragma once
// Local stream sockets in the per-user runtime folder: the Linux form of a
// local named pipe with one instance. A server holds an exclusive lock beside
// its socket, so a name has at most one server; both ends accept only a peer
// that runs as this user or as root. All waits are polled in 100 ms slices on
// the calling thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>

namespace veltrane::platform {

inline constexpr std::size_t max_local_socket_name = 64;

// A connected stream socket, closed by its owner.
class LocalSocket {
 public:
  LocalSocket() = default;
  explicit LocalSocket(int fd) : fd_(fd) {}
  LocalSocket(LocalSocket&& other) noexcept;
  LocalSocket& operator=(LocalSocket&& other) noexcept;
  LocalSocket(const LocalSocket&) = delete;
  LocalSocket& operator=(const LocalSocket&) = delete;
  ~LocalSocket();

  bool valid() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }

  // Sends every byte before `timeout_ms` passes; false on an error, a closed
  // peer or the deadline.
  bool send_all(std::span<const std::byte> bytes, std::uint32_t timeout_ms);
  // Fills `buffer` before `timeout_ms` passes; false on an error, the end of
  // the peer's data, the deadline or a stop request (checked every slice).
  bool receive_all(std::span<std::byte> buffer, std::uint32_t timeout_ms, std::stop_token stop);
  // Ends the sending direction: what was sent stays readable by the peer
  // after this socket is closed.
  void finish_sending();

 private:
  int fd_ = -1;
};

// `<runtime folder>/pipe-<name>`; empty when `name` is not an object name of
// at most 64 bytes, the runtime folder is unusable, or the path does not fit a
// socket address.
std::optional<std::filesystem::path> local_socket_path(std::string_view name);

// The listening end of one socket path.
class LocalListener {
 public:
  // Takes the lock `<path>.lock` (held by another server: empty), removes a
  // socket left by a server that ended without cleaning up, then binds the
  // path with mode 0600 and listens.
  static std::optional<LocalListener> listen(const std::filesystem::path& path);

  LocalListener(LocalListener&& other) noexcept;
  LocalListener& operator=(LocalListener&& other) noexcept;
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;
  // Removes the socket path, then the lock file while still holding the
  // lock, then releases it.
  ~LocalListener();

  // Waits up to `timeout_ms` for a client running as this user or root;
  // other clients are disconnected and the wait goes on. Empty on the
  // deadline or an error.
  std::optional<LocalSocket> accept_peer(std::uint32_t timeout_ms);

 private:
  LocalListener(std::filesystem::path path, int fd, int lock_fd) : path_(std::move(path)), fd_(fd), lock_fd_(lock_fd) {}
  void release() noexcept;
  std::filesystem::path path_;
  int fd_ = -1;
  int lock_fd_ = -1;
};

enum class ConnectOutcome {
  connected,
  not_listening,  // no server at this moment (absent, stale or busy): worth retrying
  failed,
};

struct LocalConnection {
  ConnectOutcome outcome = ConnectOutcome::failed;
  LocalSocket socket;
};

// One connection attempt; the server must run as this user or root.
LocalConnection connect_local_socket(const std::filesystem::path& path);

}  // namespace veltrane::platform
