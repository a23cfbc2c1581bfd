/*
 * Exercises the control pipe from frame prefix to server exit code. Where a live server is needed,
 * it runs in a forked child while the test process sends requests, and waiting for the child
 * yields the server's return value; the test with another user swaps these roles. The two ends
 * meet through the pipe name. The values expected here are 0 for a normal end, 2 for refused
 * arguments, 3 for a pipe that cannot be opened, 4 for a failed reply and 5 when no client comes
 * in time.
 */
#include "core/control_pipe.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <array>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/local_socket.h"
#include "tests/core/forked_child.h"

namespace veltrane::core {
namespace {

using test::ForkedChild;

// The process id separates test programs running at once, the counter the tests within one. Call
// it before forking, since parent and child each go on with their own counter.
std::string unique_pipe_name() {
  static int counter = 0;
  return "pipe-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

std::string echo(std::string_view request) { return std::string(request); }

TEST(ControlPipe, CarriesTextsUpToTheFrameLimitAndStopsOnlyOnTheExactShutdownMarker) {
  const std::string name = unique_pipe_name();
  ForkedChild server([&] { return serve_control_pipe(name, echo, 0, 5000); });

  const std::string largest(control_frame_limit, 'x');
  // The shutdown text with a blank after the colon is echoed like any other request; the nested
  // request after the loop shows that the server is still up.
  for (const std::string& request : {std::string(), std::string("hello"), largest,
                                     std::string(R"({"command": "shutdown"})")}) {
    const auto reply = request_control_pipe(name, request, 5000, 0);
    ASSERT_TRUE(reply.has_value()) << request.substr(0, 40);
    EXPECT_EQ(*reply, request);
  }
  // The marker anywhere in the request ends the server after its reply.
  const std::string nested = R"({"schema":"other","detail":{"command":"shutdown"}})";
  EXPECT_EQ(request_control_pipe(name, nested, 5000, 0), nested);
  EXPECT_EQ(server.wait(), 0);
}

TEST(ControlPipe, FramePrefixIsLittleEndianAndBoundedByTheLimit) {
  // The limit itself is still a valid length; one more is refused below. For 0x00ABCDEF the first
  // byte is 0xEF, the lowest one.
  for (const std::uint32_t count : {0u, 1u, 0x00ABCDEFu, control_frame_limit}) {
    const auto prefix = control_frame_prefix(count);
    EXPECT_EQ(std::to_integer<std::uint32_t>(prefix[0]), count & 0xFF);
    EXPECT_EQ(control_frame_length(prefix), count);
  }
  EXPECT_EQ(control_frame_length(control_frame_prefix(control_frame_limit + 1)), std::nullopt);
  EXPECT_EQ(control_frame_length(control_frame_prefix(0xFFFFFFFF)), std::nullopt);
}

TEST(ControlPipe, RequestLimitStopsTheServerAndThePrefixedNameAddressesTheSamePipe) {
  const std::string name = unique_pipe_name();
  ForkedChild server([&] { return serve_control_pipe(name, echo, 1, 5000); });
  // Oversized requests are refused before any connection: the server's one
  // request is still the next one.
  EXPECT_FALSE(request_control_pipe(name, std::string(control_frame_limit + 1, 'x'), 5000, 0));
  EXPECT_EQ(request_control_pipe("\\\\.\\pipe\\" + name, "one", 5000, 0), "one");
  EXPECT_EQ(server.wait(), 0);
}

TEST(ControlPipe, ClientStartedBeforeTheServerRetriesUntilItListens) {
  const std::string name = unique_pipe_name();
  ForkedChild server([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return serve_control_pipe(name, echo, 1, 5000);
  });
  EXPECT_EQ(request_control_pipe(name, "late", 5000, 0), "late");
  EXPECT_EQ(server.wait(), 0);
}

TEST(ControlPipe, SecondServerOnAServedNameIsRefused) {
  const std::string name = unique_pipe_name();
  ForkedChild first([&] { return serve_control_pipe(name, echo, 0, 5000); });
  ASSERT_TRUE(request_control_pipe(name, "up", 5000, 0));  // listening now
  EXPECT_EQ(serve_control_pipe(name, echo, 0, 50), 3);
  // The refused second server must leave the first one reachable under the name, so this request
  // still gets its reply and ends it.
  EXPECT_EQ(request_control_pipe(name, R"({"command":"shutdown"})", 5000, 0), R"({"command":"shutdown"})");
  EXPECT_EQ(first.wait(), 0);
}

TEST(ControlPipe, InvalidNamesAreRefusedByBothEnds) {
  // The pipe prefix is accepted in front of a name, but alone it leaves no name.
  for (const std::string& name : {std::string(), std::string("a/b"), std::string("a b"),
                                  std::string("\xff"), std::string(65, 'a'), std::string("\\\\.\\pipe\\"),
                                  std::string("/tmp/x")}) {
    EXPECT_EQ(serve_control_pipe(name, echo, 1, 10), 2) << name;
    EXPECT_FALSE(request_control_pipe(name, "x", 10, 0)) << name;
  }
  // An empty handler gives the same 2 as a bad name; this name is one character shorter than the
  // refused one of 65.
  EXPECT_EQ(serve_control_pipe(std::string(64, 'a'), {}, 1, 10), 2);
}

TEST(ControlPipe, RuntimeFolderTooDeepForASocketAddressCannotServe) {
  const auto base = std::filesystem::temp_directory_path() / ("pipe-test-" + std::to_string(::getpid()));
  // A Unix socket address on Linux holds 108 bytes of path, so a folder name of 100 characters
  // below its parents already leaves no room.
  const auto deep = base / std::string(100, 'd');
  std::filesystem::create_directories(deep);
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied because setenv may invalidate the pointer from getenv; afterwards `saved` just tells
  // set from unset.
  const std::string previous = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
  EXPECT_EQ(serve_control_pipe("deep", echo, 1, 10), 3);
  EXPECT_FALSE(request_control_pipe("deep", "x", 10, 0));
  if (saved) ::setenv("XDG_RUNTIME_DIR", previous.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  std::filesystem::remove_all(base);
}

TEST(ControlPipe, ServerWithoutClientEndsWithFive) {
  EXPECT_EQ(serve_control_pipe(unique_pipe_name(), echo, 0, 50), 5);
}

TEST(ControlPipe, ClientGivesUpOnAnAbsentServerOrAStopRequest) {
  EXPECT_FALSE(request_control_pipe(unique_pipe_name(), "x", 100, 0));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(request_control_pipe(unique_pipe_name(), "x", 5000, 0, stop.get_token()));
}

TEST(ControlPipe, SlowReplyTimesOutAtTheClientAndTheServerSeesTheBrokenWrite) {
  const std::string name = unique_pipe_name();
  ForkedChild server([&] {
    return serve_control_pipe(
        name,
        [](std::string_view request) {
          if (request == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(500));
          return std::string(request);
        },
        0, 5000);
  });
  // This exchange proves that the server is listening, so the next failure comes from the 50 ms
  // reply wait against the handler's 500 ms sleep. The client has given up by the time the server
  // writes, which ends it with 4.
  ASSERT_EQ(request_control_pipe(name, "fast", 5000, 0), "fast");
  EXPECT_FALSE(request_control_pipe(name, "slow", 5000, 50));
  EXPECT_EQ(server.wait(), 4);
}

TEST(ControlPipe, ClientOfAnotherUserIsDisconnectedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const std::string name = unique_pipe_name();
  const auto path = platform::local_socket_path(name);
  ASSERT_TRUE(path);
  // The order inside matters: seteuid moves the file system user along with the effective one, so
  // setfsuid has to come after it to bring back root's file access.
  ForkedChild stranger([&] {
    // Another effective user that can still reach this user's private folder.
    if (::seteuid(65534) != 0) return 10;
    ::setfsuid(0);
    // The child may run before the server listens, so it tries again every 5 ms.
    for (int attempt = 0; attempt < 500; ++attempt) {
      auto connection = platform::connect_local_socket(*path);
      if (connection.outcome == platform::ConnectOutcome::connected) {
        // Four zero bytes are the prefix of an empty request, a valid frame, so its content gives
        // no ground for refusal.
        const std::array<std::byte, 4> empty_frame {};
        std::array<std::byte, 4> reply {};
        connection.socket.send_all(empty_frame, 1000);
        // Exit code 1 means that a reply arrived, 0 that none did; 10 and 11 mark a failed change
        // of user and a connection that was never made.
        return connection.socket.receive_all(reply, 1000, {}) ? 1 : 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 11;
  });
  // The stranger's connection is dropped and no trusted client comes.
  EXPECT_EQ(serve_control_pipe(name, echo, 1, 1000), 5);
  EXPECT_EQ(stranger.wait(), 0);
}

}  // namespace
}  // namespace veltrane::core
