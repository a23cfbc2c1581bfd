/*
 * Checks the worker's control server at two levels. The first three tests call
 * answer_control_request in this process and compare whole replies, which pins the id, the member
 * order and the error text. The others start a real worker through SpawnedWorker, talk to it over
 * a named local socket and wait for its exit code: 0 after a shutdown or a used-up request limit,
 * 2 for a bad command line, 3 for a name already served, 4 for a broken or stalled frame. Tests
 * that talk to a worker take a fresh name from unique_pipe_name, so that they don't meet each
 * other's sockets.
 */
#include "worker/control_server_mode.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "core/control_pipe.h"
#include "platform/local_socket.h"
#include "tests/worker/spawned_worker.h"

namespace veltrane::worker {
namespace {

using test::SpawnedWorker;

// The process id keeps test processes that run at the same time apart, the counter keeps the names
// within one process apart: the first two calls in process 41 give worker-test-41-1 and
// worker-test-41-2.
std::string unique_pipe_name() {
  static int counter = 0;
  return "worker-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// The id is not 0, because 0 is what a reply carries when the request gave no usable id; an echoed
// 0 would prove nothing.
const std::string ping = R"({"schema":"control-request-v1","id":7,"command":"ping"})";
const std::string shutdown = R"({"schema":"control-request-v1","id":8,"command":"shutdown"})";

// The id comes as text because it goes into the JSON unquoted, as in -3. The pid must be that of
// the process that answers: getpid() for a direct call, worker.pid() for a spawned one.
std::string ping_reply(std::string_view id, pid_t pid) {
  return R"({"schema":"control-response-v1","id":)" + std::string(id) +
         R"(,"ok":true,"protocol_version":1,"worker_version":"1.0.34","pid":)" + std::to_string(pid) + "}";
}

// An absent id, or one given as a string, is answered as 0; a negative one is echoed. The schema
// and command markers allow no space after the colon: a spaced command is unknown, and a spaced
// schema is refused while its id 4 is still echoed.
TEST(ControlRequest, RepliesFollowTheExactMarkers) {
  struct Case {
    std::string request;
    std::string reply;
  };
  // Stops right before the id, so that a case appends its own id and the rest of the reply.
  const std::string head = R"({"schema":"control-response-v1","id":)";
  const Case cases[] = {
      {ping, ping_reply("7", ::getpid())},
      {R"({"schema":"control-request-v1","command":"ping"})", ping_reply("0", ::getpid())},
      {R"({"schema":"control-request-v1","id":-3,"command":"ping"})", ping_reply("-3", ::getpid())},
      {R"({"schema":"control-request-v1","id":"5","command":"ping"})", ping_reply("0", ::getpid())},
      {R"({"schema": "control-request-v1","id":4,"command":"ping"})",
       head + R"(4,"ok":false,"error":"unsupported request schema"})"},
      {R"({"command":"ping"})", head + R"(0,"ok":false,"error":"unsupported request schema"})"},
      {R"({"schema":"control-request-v1","id":2,"command":"restart"})",
       head + R"(2,"ok":false,"error":"unknown command"})"},
      {R"({"schema":"control-request-v1","id":2,"command": "ping"})",
       head + R"(2,"ok":false,"error":"unknown command"})"},
      {shutdown, head + R"(8,"ok":true,"shutdown":true})"},
      // A nested member is not the request's own.
      {R"({"schema":"control-request-v1","id":1,"command":"shutdown","x":{"command":"ping"}})",
       head + R"(1,"ok":true,"shutdown":true})"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer_control_request(c.request), c.reply) << c.request;
}

// With schema and id both inside x, the reply falls back to id 0 and refuses the schema; an input
// inside x does not serve navigation-info either.
TEST(ControlRequest, OnlyTheObjectsOwnMembersSteerIt) {
  struct Case {
    std::string request;
    std::string reply;
  };
  const std::string head = R"({"schema":"control-response-v1","id":)";
  const Case cases[] = {
      // Markers inside a string or a nested value are data.
      {R"({"schema":"control-request-v1","id":5,"note":"\"command\":\"ping\""})",
       head + R"(5,"ok":false,"error":"unknown command"})"},
      {R"({"x":{"schema":"control-request-v1","id":6},"command":"ping"})",
       head + R"(0,"ok":false,"error":"unsupported request schema"})"},
      {R"({"schema":"control-request-v1","id":2,"command":"navigation-info","x":{"input":"/"}})",
       head + R"(2,"ok":false,"error":"input is missing"})"},
      // A repeated member, trailing bytes or an unclosed object: not a request,
      // though the id read before the fault is answered.
      {R"({"schema":"control-request-v1","id":3,"command":"ping","command":"shutdown"})",
       head + R"(3,"ok":false,"error":"unsupported request schema"})"},
      {R"({"schema":"control-request-v1","id":4,"command":"ping"} x)",
       head + R"(4,"ok":false,"error":"unsupported request schema"})"},
      {R"({"id":4,"schema":"control-request-v1","command":"ping")",
       head + R"(4,"ok":false,"error":"unsupported request schema"})"},
      // White space between members and inside other values is JSON's own.
      {"{ \"schema\":\"control-request-v1\",\n \"id\": 9 ,\t\"command\":\"ping\" }\r\n", ping_reply("9", ::getpid())},
      {R"({"schema":"control-request-v1","x": [1, {"a" : null}, "b"],"id":6,"command":"ping"})",
       ping_reply("6", ::getpid())},
  };
  for (const Case& c : cases) EXPECT_EQ(answer_control_request(c.request), c.reply) << c.request;
}

// The refused text has balanced brackets, so its depth is the reason, and id 3 is echoed because
// it stands before the nested value. Following a million levels by recursion could exhaust the
// stack. 30 levels must still pass; the exact limit is not pinned here.
TEST(ControlRequest, DeepNestingIsRefusedNotFollowed) {
  const std::string head = R"({"schema":"control-response-v1","id":)";
  const std::string deep = R"({"schema":"control-request-v1","id":3,"command":"ping","x":)" +
                           std::string(1000000, '[') + std::string(1000000, ']') + "}";
  EXPECT_EQ(answer_control_request(deep), head + R"(3,"ok":false,"error":"unsupported request schema"})");
  const std::string shallow = R"({"schema":"control-request-v1","id":3,"command":"ping","x":)" +
                              std::string(30, '[') + std::string(30, ']') + "}";
  EXPECT_EQ(answer_control_request(shallow), ping_reply("3", ::getpid()));
}

TEST(ControlServerMode, ClientPingsAndShutsDownARunningWorker) {
  const std::string name = unique_pipe_name();
  SpawnedWorker worker({"--control-server", "--pipe", name});
  EXPECT_EQ(core::request_control_pipe(name, ping, 10000, 0), ping_reply("7", worker.pid()));
  // A second ping on the same name shows that one answered client does not end the server.
  EXPECT_EQ(core::request_control_pipe(name, ping, 10000, 0), ping_reply("7", worker.pid()));
  EXPECT_EQ(core::request_control_pipe(name, shutdown, 10000, 0),
            R"({"schema":"control-response-v1","id":8,"ok":true,"shutdown":true})");
  // Waiting first makes sure that the process is gone before the last request, which must then get
  // no reply.
  EXPECT_EQ(worker.wait(), 0);
  EXPECT_EQ(worker.standard_output(), "");
  EXPECT_FALSE(core::request_control_pipe(name, ping, 100, 0));
}

TEST(ControlServerMode, RequestLimitEndsTheWorkerAfterItsLastAnswer) {
  const std::string name = unique_pipe_name();
  SpawnedWorker worker({"--control-server", "--pipe", name, "--requests", "2"});
  // An empty object has no schema and is refused, yet the refusal is an answer and uses up one of
  // the two requests; the ping uses the other.
  EXPECT_TRUE(core::request_control_pipe(name, "{}", 10000, 0));
  EXPECT_TRUE(core::request_control_pipe(name, ping, 10000, 0));
  EXPECT_EQ(worker.wait(), 0);
}

TEST(ControlServerMode, BadCommandLinesEndWithTwo) {
  struct Case {
    std::vector<std::string> options;
    std::string error;
  };
  const Case cases[] = {
      {{"--control-server", "--pipe", "x", "--requests", "abc"},
       "veltrane-worker: invalid request: --requests \"abc\": unsigned integer expected\n"},
      {{"--control-server", "--pipe", "x", "--limit", "2"},
       "veltrane-worker: --limit is no option of --control-server; usage:\n  --control-server --pipe V [--requests V]\n"},
      {{"--control-server", "--pipe", "no/slash"}, ""},
  };
  for (const Case& c : cases) {
    SpawnedWorker worker(c.options);
    EXPECT_EQ(worker.wait(), 2) << c.options.back();
    EXPECT_EQ(worker.standard_error(), c.error);
    EXPECT_EQ(worker.standard_output(), "");
  }
}

TEST(ControlServerMode, SecondWorkerOnAServedNameEndsWithThree) {
  const std::string name = unique_pipe_name();
  SpawnedWorker first({"--control-server", "--pipe", name});
  // The answer proves that the first worker holds the name before the second one starts; without
  // it either of them could win.
  ASSERT_TRUE(core::request_control_pipe(name, ping, 10000, 0));
  SpawnedWorker second({"--control-server", "--pipe", name});
  EXPECT_EQ(second.wait(), 3);
  // The first worker must still answer after the failed attempt on its name.
  EXPECT_TRUE(core::request_control_pipe(name, shutdown, 10000, 0));
  EXPECT_EQ(first.wait(), 0);
}

TEST(ControlServerMode, NameOfAKilledWorkerCanBeServedAgain) {
  const std::string name = unique_pipe_name();
  {
    SpawnedWorker killed({"--control-server", "--pipe", name});
    ASSERT_TRUE(core::request_control_pipe(name, ping, 10000, 0));
    killed.kill_now();
    // A killed worker is reported as -1, which keeps it apart from the worker's own exit codes.
    EXPECT_EQ(killed.wait(), -1);
  }
  // Its socket file is left behind; a new server replaces it.
  SpawnedWorker worker({"--control-server", "--pipe", name, "--requests", "1"});
  EXPECT_EQ(core::request_control_pipe(name, ping, 10000, 0), ping_reply("7", worker.pid()));
  EXPECT_EQ(worker.wait(), 0);
}

// Connects as a raw client once the worker listens.
platform::LocalSocket connect_raw(const std::string& name) {
  // If the name gives no path, the loop is skipped and the caller gets an invalid socket.
  const auto path = platform::local_socket_path(name);
  // The worker may still be starting, so a failed connect is tried again, up to 1000 times with 10
  // ms between: about 10 s in all.
  for (int attempt = 0; path && attempt < 1000; ++attempt) {
    auto connection = platform::connect_local_socket(*path);
    // A plain return does not move a member out of a local object, hence the std::move.
    if (connection.outcome == platform::ConnectOutcome::connected) return std::move(connection.socket);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// The announced length is one more than 16 MiB (16 * 1024 * 1024 = 16777216), and no body follows
// it.
TEST(ControlServerMode, OversizedFramePrefixEndsTheWorkerWithFour) {
  const std::string name = unique_pipe_name();
  SpawnedWorker worker({"--control-server", "--pipe", name});
  auto socket = connect_raw(name);
  ASSERT_TRUE(socket.valid());
  // 16777217 in little-endian order.
  const std::array<std::byte, 4> prefix = {std::byte{0x01}, std::byte{0x00}, std::byte{0x00}, std::byte{0x01}};
  ASSERT_TRUE(socket.send_all(prefix, 1000));
  EXPECT_EQ(worker.wait(), 4);
}

// The two bytes are half of the four-byte length prefix, so no length is known yet. The socket
// stays open until the test returns; closing it earlier would show the worker an end of stream
// instead of silence.
TEST(ControlServerMode, ClientThatSendsNothingEndsTheWorkerWithFourAfterTheReadDeadline) {
  const std::string name = unique_pipe_name();
  SpawnedWorker worker({"--control-server", "--pipe", name});
  auto socket = connect_raw(name);
  ASSERT_TRUE(socket.valid());
  // Half a request, then silence: the worker gives up after 5 s.
  const std::array<std::byte, 2> partial = {std::byte{0x10}, std::byte{0x00}};
  ASSERT_TRUE(socket.send_all(partial, 1000));
  EXPECT_EQ(worker.wait(), 4);
}

}  // namespace
}  // namespace veltrane::worker
