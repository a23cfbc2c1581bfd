#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/object_names.h"
#include "platform/user_folders.h"

namespace veltrane::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int slice_ms = 100;

Clock::time_point deadline_after(std::uint32_t timeout_ms) {
  return Clock::now() + std::chrono::milliseconds(timeout_ms);
}

// Milliseconds left before `deadline`, at most `limit`, 0 once it has passed.
int remaining_ms(Clock::time_point deadline, int limit) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, limit));
}

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool peer_is_trusted(int fd) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == ::geteuid() || credentials.uid == 0;
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

// Waits for `events` on `fd` for at most `wait_ms`; false on a poll error.
bool wait_for(int fd, short events, int wait_ms) {
  pollfd entry {fd, events, 0};
  const int result = ::poll(&entry, 1, wait_ms);
  return result >= 0 || errno == EINTR;
}

// Opens and locks `lock_path`; -1 when another server holds it or it cannot
// be had. An ending server removes its lock file while it still holds the
// lock, so a lock taken on a file that is no longer at the path is retried.
int lock_exclusively(const std::filesystem::path& lock_path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close_fd(fd);
      return -1;
    }
    struct stat locked {};
    struct stat named {};
    if (::fstat(fd, &locked) == 0 && ::lstat(lock_path.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
        locked.st_ino == named.st_ino) {
      return fd;
    }
    close_fd(fd);
  }
  return -1;
}

}  // namespace

LocalSocket::LocalSocket(LocalSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LocalSocket& LocalSocket::operator=(LocalSocket&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LocalSocket::~LocalSocket() { close_fd(fd_); }

bool LocalSocket::send_all(std::span<const std::byte> bytes, std::uint32_t timeout_ms) {
  if (fd_ < 0) return false;
  const auto deadline = deadline_after(timeout_ms);
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (Clock::now() >= deadline) return false;
    if (!wait_for(fd_, POLLOUT, remaining_ms(deadline, slice_ms))) return false;
  }
  return true;
}

bool LocalSocket::receive_all(std::span<std::byte> buffer, std::uint32_t timeout_ms, std::stop_token stop) {
  if (fd_ < 0) return false;
  const auto deadline = deadline_after(timeout_ms);
  while (!buffer.empty()) {
    if (stop.stop_requested()) return false;
    const ssize_t received = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (received > 0) {
      buffer = buffer.subspan(static_cast<std::size_t>(received));
      continue;
    }
    if (received == 0) return false;  // the peer closed before sending everything
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (Clock::now() >= deadline) return false;
    if (!wait_for(fd_, POLLIN, remaining_ms(deadline, slice_ms))) return false;
  }
  return true;
}

void LocalSocket::finish_sending() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

std::optional<std::filesystem::path> local_socket_path(std::string_view name) {
  if (!is_object_name(name, max_local_socket_name)) return std::nullopt;
  auto folder = runtime_folder();
  if (!folder) return std::nullopt;
  std::filesystem::path path = *folder / ("pipe-" + std::string(name));
  // The lock file's name is longer than the socket's, but it is no socket address.
  if (!socket_address(path)) return std::nullopt;
  return path;
}

std::optional<LocalListener> LocalListener::listen(const std::filesystem::path& path) {
  const auto address = socket_address(path);
  if (!address) return std::nullopt;

  const int lock_fd = lock_exclusively(path.native() + ".lock");
  if (lock_fd < 0) return std::nullopt;
  // From here on a refusal removes the lock file as it releases the lock.
  LocalListener listener(path, -1, lock_fd);

  // Holding the lock, anything at the socket path is the leftover of an ended
  // server; only a socket is removed, never another kind of file.
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && (!S_ISSOCK(info.st_mode) || ::unlink(path.c_str()) != 0)) {
    return std::nullopt;
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  // The socket file takes the socket's mode at bind time: owner only.
  if (::fchmod(fd, 0600) != 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    close_fd(fd);
    return std::nullopt;
  }
  listener.fd_ = fd;
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) return std::nullopt;
  return listener;
}

LocalListener::LocalListener(LocalListener&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

LocalListener::~LocalListener() { release(); }

void LocalListener::release() noexcept {
  if (fd_ >= 0) ::unlink(path_.c_str());
  close_fd(fd_);
  if (lock_fd_ >= 0) ::unlink((path_.native() + ".lock").c_str());
  close_fd(lock_fd_);
}

std::optional<LocalSocket> LocalListener::accept_peer(std::uint32_t timeout_ms) {
  if (fd_ < 0) return std::nullopt;
  const auto deadline = deadline_after(timeout_ms);
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      LocalSocket socket(fd);
      if (peer_is_trusted(fd)) return socket;
      continue;  // dropped: closing the socket disconnects that client
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    if (!wait_for(fd_, POLLIN, remaining_ms(deadline, slice_ms))) return std::nullopt;
  }
}

LocalConnection connect_local_socket(const std::filesystem::path& path) {
  LocalConnection connection;
  const auto address = socket_address(path);
  if (!address) return connection;
  LocalSocket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return connection;
  if (::connect(socket.descriptor(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    // No socket file, a socket nobody listens on, or a full queue of waiting clients.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN || errno == EINTR) {
      connection.outcome = ConnectOutcome::not_listening;
    }
    return connection;
  }
  if (!peer_is_trusted(socket.descriptor())) return connection;
  connection.outcome = ConnectOutcome::connected;
  connection.socket = std::move(socket);
  return connection;
}

}  // namespace veltrane::platform
