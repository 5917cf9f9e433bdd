// The host under hostile clients, NATS trouble and shutdown, driven against the built binary
// and a nats-server of its own that the tests pause, kill and restart.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/host_server.hpp"
#include "support/loopback.hpp"
#include "support/nats_server.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "ventrel/nats/key_value.hpp"
#include "ventrel/support/json.hpp"
#include "ventrel/url/form.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ventrel::testing::HostServer;
using ventrel::testing::http_request;

// A raw client connection, for requests the test helpers would not send.
class Socket {
 public:
  // SOCK_CLOEXEC keeps this descriptor out of the processes the tests spawn. An inherited copy
  // would hold the connection open after the destructor closed it here, and the host would not see
  // the client leave.
  explicit Socket(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const auto address = ventrel::testing::loopback_address(port);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("connect failed");
  }
  // The destructor closes fd_, so a copy would close the same number twice, perhaps after the
  // system had handed it to another socket. With copying gone and no move declared, a container
  // holds these through unique_ptr.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { ::close(fd_); }

  // False once the server has closed the connection.
  bool send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test process. A partial write also answers false.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // What arrives until the server closes or `limit` passes; `closed` tells which.
  std::string receive(std::chrono::milliseconds limit, bool* closed = nullptr,
                      const std::string& until = {}) {
    std::string out;
    const auto deadline = Clock::now() + limit;
    // Cleared before the loop, so after a timeout or a match on `until` the flag reads false
    // whatever the caller's variable held before.
    if (closed != nullptr) *closed = false;
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The deadline can pass between the loop test and this call, and a remainder under a
      // millisecond truncates to 0. A negative timeout would make poll wait without end, so at
      // least 1 ms is passed. A timeout or an interrupted call goes back to the deadline test.
      if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
      char buf[8192];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative result an error such as a reset. Both count as
      // closed, because a server that drops a connection with unread input may reset it.
      if (n <= 0) {
        if (closed != nullptr) *closed = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
      // The search covers everything gathered so far, so a marker split over two reads is still
      // found. The result can run on past the marker.
      if (!until.empty() && out.find(until) != std::string::npos) break;
    }
    return out;
  }

 private:
  int fd_;
};

// A nats-server of the test's own, which the test stops and starts again where the host
// expects it.
class OwnNats {
 public:
  OwnNats() : server_(ventrel::testing::NatsServer::Config{}) {}

  [[nodiscard]] std::string url() const { return server_.url(); }

  void start() { server_.restart(); }
  void stop() { server_.kill(); }
  void pause() const { server_.pause(); }
  void resume() const { server_.resume(); }

  // Stores a session record and answers the cookie naming it.
  [[nodiscard]] std::string seed_session(const std::string& record) const {
    // The counter is shared by all instances in the process, so ids differ even between servers.
    // The method talks to the server over a connection of its own and therefore has to run before
    // pause() or stop().
    static int counter = 0;
    const std::string id = "faultsession-" + std::to_string(++counter) + "-0123456789abcdef";
    auto client = ventrel::nats::connect(url());
    if (!client) throw std::runtime_error(client.error().message);
    auto bucket = ventrel::nats::open_bucket(*client, "ventrel_sessions");
    if (!bucket || !ventrel::nats::put_value(*bucket, id, record))
      throw std::runtime_error("cannot seed a session");
    return "ventrel_session=" + id;
  }

 private:
  ventrel::testing::NatsServer server_;
};

// The defaults are short so that a limit takes effect within a test. `extra` goes last and may
// repeat a flag given above: a test that passes --session-timeout-ms 30000 relies on the later
// value replacing 300.
std::vector<std::string> host_args(const OwnNats& nats, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{
      "--path",
      (ventrel::testing::source_dir() / "examples/site/questions").string(),
      "--nats",
      nats.url(),
      "--header-timeout-ms",
      "1000",
      "--idle-timeout-ms",
      "1000",
      "--body-timeout-ms",
      "1500",
      "--grace-ms",
      "1500",
      "--nats-timeout-ms",
      "500",
      "--session-timeout-ms",
      "300"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Polls /readyz until it answers 200; false when `limit` passes first.
bool ready_within(const HostServer& host, std::chrono::seconds limit) {
  for (const auto start = Clock::now(); Clock::now() - start < limit;) {
    if (http_request(host.port(), "GET", "/readyz").status == 200) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Content-Length: 0 makes the request complete as it stands, and without a Connection header
// HTTP/1.1 leaves the connection open afterwards, which the idle case depends on.
const std::string kGetSite = "POST /api/get_site HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n";

TEST(HostFaults, SlowAndIdleClientsAreClosedOnTime) {
  OwnNats nats;
  HostServer host(host_args(nats));
  struct Case {
    const char* name;
    std::string opening;  // sent at once
    std::string trickle;  // then one byte of it every 300 ms
  };
  // A NUL in `trickle` means wait 300 ms and send nothing, so the last case sits silent for up to
  // 12 s in the middle of a chunked body. The slow header is 86 bytes, about 26 s at this pace, so
  // only a limit on the whole header can close it within 8 s; a limit between bytes would not
  // trip.
  const Case cases[] = {
      {"sends nothing", "", ""},
      {"header a byte at a time", "",
       "POST /api/get_site HTTP/1.1\r\nHost: h\r\nX-Slow: " + std::string(40, 'x')},
      {"idle after a request", kGetSite, ""},
      {"body that never ends",
       "POST /api/get_site HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       std::string(40, '\0')},
  };
  // The cases run side by side, so the test lasts as long as the slowest one. The futures are
  // declared after `host` and `cases`, which the threads use by reference, and so are destroyed
  // first, waiting for their threads.
  std::vector<std::future<double>> closed_after;
  for (const auto& c : cases)
    closed_after.push_back(std::async(std::launch::async, [&host, &c] {
      Socket socket(host.port());
      const auto start = Clock::now();
      if (!c.opening.empty()) socket.send(c.opening);
      for (const char byte : c.trickle) {
        bool closed = false;
        // The wait both sets the pace and notices a close. Checking `closed` before sending
        // matters because a send just after the peer has closed can still succeed.
        socket.receive(300ms, &closed);
        if (closed || (byte != '\0' && !socket.send(std::string(1, byte))))
          return seconds_since(start);
      }
      // The 20 s cap turns a connection that stays open into a time over the 8 s limit, so the
      // test fails and does not hang.
      bool closed = false;
      while (!closed && seconds_since(start) < 20) socket.receive(500ms, &closed);
      return seconds_since(start);
    }));
  // Limits of a second or so in the settings; without them none of these would ever close.
  for (std::size_t i = 0; i < closed_after.size(); ++i)
    EXPECT_LT(closed_after[i].get(), 8.0) << cases[i].name;
}

TEST(HostFaults, RefusesOversizeAndMalformedRequestsWithAnAnswer) {
  OwnNats nats;
  HostServer host(host_args(nats));
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  // The oversize body is only announced: no byte of it is sent, so the 413 has to come from
  // Content-Length alone. The last case is no refusal; a target with scheme and host must be
  // routed by its path, query ignored.
  const Case cases[] = {
      {"request line over the limit", "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n\r\n",
       414},
      {"header over the limit",
       "GET /livez HTTP/1.1\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n", 431},
      {"body over the limit",
       "POST /api/get_site HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n", 413},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400},
      {"absolute-form target",
       "POST http://127.0.0.1/api/get_site?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
       200},
  };
  for (const auto& c : cases) {
    // A fresh connection for each case keeps leftovers of a refused request from being read as the
    // start of the next.
    Socket socket(host.port());
    socket.send(c.head);
    // Stopping at the blank line that ends the headers avoids waiting out the idle timeout on a
    // connection the host keeps open.
    const auto answer = socket.receive(5s, nullptr, "\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status)))
        << c.name << ": " << answer.substr(0, 80);
    // A refused request must leave a log line too, with its status as a string. The client may
    // hold the answer before that line is out, hence a wait and not a single look.
    if (c.status != 200) {
      EXPECT_TRUE(host.wait_for_log("\"status\":\"" + std::to_string(c.status) + "\"")) << c.name;
    }
  }

  // Expect: 100-continue gets its interim answer before the body is sent.
  Socket socket(host.port());
  // The head promises three bytes and holds them back. The "x=1" below goes out only after the
  // interim answer, so a host that waited for the body first would run into the 5 s limit.
  socket.send(
      "POST /api/get_site HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: "
      "3\r\n\r\n");
  EXPECT_TRUE(socket.receive(5s, nullptr, "\r\n\r\n").starts_with("HTTP/1.1 100 Continue"));
  socket.send("x=1");
  EXPECT_TRUE(socket.receive(5s, nullptr, "}").starts_with("HTTP/1.1 200"));
}

// Requests whose framing a load balancer in front might read differently, or that exceed the
// limits in ways a field-by-field count would miss: each is answered at once with an error and
// its connection closed, so that nothing after it is taken for another request.
TEST(HostFaults, RefusesAmbiguousFramingAndClosesTheConnection) {
  OwnNats nats;
  HostServer host(host_args(nats));
  const std::string post = "POST /api/get_site HTTP/1.1\r\nHost: h\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  // Read as "no body", this would be a second request.
  const std::string smuggled = "0\r\n\r\n" + kGetSite;
  const auto coded = [&](const std::string& coding) {
    return post + "Transfer-Encoding: " + coding + "\r\n\r\n" + smuggled;
  };
  const auto repeated = [](const std::string& field, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += field + "\r\n";
    return out;
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"trailer field of 70,000 bytes",
       chunked + "0\r\nX-Trailer: " + std::string(70000, 't') + "\r\n\r\n", 431},
      {"trailer of 20,000 bytes",
       chunked + "0\r\nX-Trailer: " + std::string(20000, 't') + "\r\n\r\n", 431},
      {"trailer section that never ends", chunked + "0\r\n" + repeated("X-T: t", 2000), 431},
      {"chunk line that never ends", chunked + "5;" + std::string(10000, 'e'), 400},
      {"Transfer-Encoding gzip", coded("gzip"), 400},
      {"Transfer-Encoding xchunked", coded("xchunked"), 400},
      {"Transfer-Encoding identity", coded("identity"), 400},
      {"Transfer-Encoding chunked, identity", coded("chunked, identity"), 400},
      {"Transfer-Encoding chunked, chunked", coded("chunked, chunked"), 400},
      {"Transfer-Encoding chunked twice",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled, 400},
      {"Transfer-Encoding gzip, chunked", coded("gzip, chunked"), 501},
      {"Transfer-Encoding and Content-Length",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled, 400},
      {"Transfer-Encoding on HTTP/1.0",
       "POST /api/get_site HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled, 400},
      {"1,000 copies of one field",
       "GET /livez HTTP/1.1\r\nHost: h\r\n" + repeated("X-Same: v", 1000) + "\r\n", 431},
      {"5,000 cookies",
       "GET /livez HTTP/1.1\r\nHost: h\r\n" + repeated("Cookie: a=b", 5000) + "\r\n", 431},
      {"no Host", "GET /livez HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /livez HTTP/1.1\r\nHost: h\r\nHost: i\r\n\r\n", 400},
      {"chunked body with LF line ends", chunked + "5\nhello\n0\n\n", 400},
      {"header with LF line ends", "GET /livez HTTP/1.1\nHost: h\n\n", 400},
  };
  for (const auto& c : cases) {
    Socket socket(host.port());
    socket.send(c.request);  // may fail part way once the host has refused and closed
    bool closed = false;
    // The host's timeouts are a second or so: an answer within them was not a timeout's.
    const auto answer = socket.receive(5s, &closed, "\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status)))
        << c.name << ": " << answer.substr(0, 80);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.name;
    if (!closed) socket.receive(5s, &closed);
    EXPECT_TRUE(closed) << c.name;
  }
  // Well framed neighbours of the cases above are answered.
  const Case served[] = {
      {"chunked with a small trailer", chunked + "2\r\nab\r\n0\r\nX-Trailer: t\r\n\r\n", 200},
      {"HTTP/1.0 without Host", "GET /livez HTTP/1.0\r\n\r\n", 200},
      {"chunked spelt in capitals", post + "Transfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n", 200},
  };
  for (const auto& c : served) {
    Socket socket(host.port());
    socket.send(c.request);
    const auto answer = socket.receive(5s, nullptr, "\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status)))
        << c.name << ": " << answer.substr(0, 80);
  }
  EXPECT_EQ(http_request(host.port(), "POST", "/api/get_site").status, 200);
}

TEST(HostFaults, CapsConnectionsPerClient) {
  OwnNats nats;
  // The idle and header limits go up to 20 s because the held connections send nothing; at the
  // default 1 s the host would close them itself and free places under the cap.
  HostServer host(host_args(nats, {"--max-connections-per-client", "8", "--idle-timeout-ms",
                                   "20000", "--header-timeout-ms", "20000"}));
  std::vector<std::unique_ptr<Socket>> held;
  for (int i = 0; i < 8; ++i) held.push_back(std::make_unique<Socket>(host.port()));
  bool closed = false;
  // Let the host admit the eight before the ninth arrives.
  held.back()->receive(300ms, &closed);
  ASSERT_FALSE(closed);
  Socket over(host.port());
  // The result of the send is not checked, since the host may have closed this connection already.
  // What counts is that it ends closed within 3 s.
  over.send(kGetSite);
  over.receive(3s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(host.wait_for_log("connection refused: too many open"));
  held.clear();
  // Once the host has seen the eight go, which may take a while on a busy machine, a new
  // connection is served again.
  int status = 0;
  // A refusal shows up as an exception from http_request, leaves status at 0 and leads to another
  // try 50 ms later, for up to 10 s.
  for (const auto since = Clock::now(); status != 200 && seconds_since(since) < 10;) {
    try {
      status = http_request(host.port(), "GET", "/livez").status;
    } catch (const std::runtime_error&) {
    }  // still refused: the host closed it unanswered
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200);
}

// Behind a load balancer every connection comes from its address: from it alone the client
// named in X-Forwarded-For is the one logged, and its connections are not held to one
// client's cap. From anyone else the header means nothing.
TEST(HostFaults, TakesTheClientFromForwardedForOnlyFromATrustedProxy) {
  OwnNats nats;
  const auto forwarded = [](const std::string& chain) {
    return "POST /api/get_site HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: " + chain +
           "\r\nContent-Length: 0\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string logged;  // the client of a request forwarded for 203.0.113.9 via 198.51.100.7
    bool capped;         // a third connection from the proxy's address is refused
  };
  const Case cases[] = {
      {"trusted", {"--trusted-proxy", "192.0.2.1,127.0.0.1"}, "198.51.100.7", false},
      {"not trusted", {"--trusted-proxy", "192.0.2.1"}, "127.0.0.1", true},
      {"no proxies", {}, "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    auto extra = c.extra;
    extra.insert(extra.end(), {"--access-log", "on", "--max-connections-per-client", "2",
                               "--idle-timeout-ms", "20000", "--header-timeout-ms", "20000"});
    HostServer host(host_args(nats, extra));
    std::vector<std::unique_ptr<Socket>> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(std::make_unique<Socket>(host.port()));
      held.back()->send(forwarded("203.0.113.9, 198.51.100.7"));
      EXPECT_TRUE(held.back()->receive(5s, nullptr, "}").starts_with("HTTP/1.1 200")) << c.name;
    }
    EXPECT_TRUE(host.wait_for_log(R"("client":")" + c.logged + "\"")) << c.name << host.log();
    if (c.logged != "127.0.0.1") {
      EXPECT_EQ(host.log().find(R"("client":"127.0.0.1")"), std::string::npos) << c.name;
    }
    EXPECT_EQ(host.log().find(R"("client":"203.0.113.9")"), std::string::npos) << c.name;
    Socket third(host.port());
    third.send(forwarded("198.51.100.8"));
    bool closed = false;
    const auto answer = third.receive(5s, &closed, "}");
    EXPECT_EQ(answer.starts_with("HTTP/1.1 200"), !c.capped) << c.name << ": " << answer;
  }
}

TEST(HostFaults, NatsTroubleKeepsProbesFastAndRequestsFailFast) {
  OwnNats nats;
  HostServer host(host_args(nats));
  const auto cookie =
      nats.seed_session(R"({"user":{"sub":"s","username":"u","display_name":"U"}})");
  const auto current_user = [&] {
    return http_request(host.port(), "POST", "/api/current_user", "",
                        {{"Sec-Fetch-Site", "same-origin"}, {"Cookie", cookie}});
  };
  ASSERT_EQ(current_user().status, 200);

  struct Case {
    const char* name;
    bool kill;  // else pause
  };
  for (const Case c : {Case{"paused", false}, Case{"killed", true}}) {
    if (c.kill) {
      nats.stop();
    } else {
      nats.pause();
    }
    for (int round = 0; round < 3; ++round) {
      auto start = Clock::now();
      EXPECT_EQ(http_request(host.port(), "GET", "/livez").status, 200) << c.name;
      EXPECT_EQ(http_request(host.port(), "POST", "/api/get_site").status, 200) << c.name;
      const auto user = current_user();
      EXPECT_EQ(user.status, 503) << c.name << ": " << user.body;
      EXPECT_EQ(user.header("retry-after"), "1") << c.name;
      // The session deadline is 300 ms; a stalled host would take the NATS timeouts.
      EXPECT_LT(seconds_since(start), 2.0) << c.name;
    }
    if (c.kill) {
      EXPECT_TRUE(host.wait_for_log("NATS disconnected")) << c.name;
      EXPECT_EQ(http_request(host.port(), "GET", "/readyz").status, 503);
      // A submission's store writes out of reach say so by their kind: "come back".
      for (const std::string key : {"", "trouble-key"}) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!key.empty()) headers.emplace_back("Idempotency-Key", key);
        const auto submitted =
            http_request(host.port(), "POST", "/api/submit_answer",
                         ventrel::form::serialize({{"question_id", "/about"},
                                                   {"alternative", "Leave feedback"},
                                                   {"responses_json", R"({"note":"n"})"}}),
                         headers);
        EXPECT_EQ(submitted.status, 503) << "key " << key << ": " << submitted.body;
        EXPECT_EQ(submitted.header("retry-after"), "1") << "key " << key;
      }
      nats.start();
      EXPECT_TRUE(host.wait_for_log("NATS reconnected"));
    } else {
      nats.resume();
    }
    int status = 0;
    for (const auto start = Clock::now(); status != 200 && seconds_since(start) < 10;) {
      status = current_user().status;
      if (status != 200) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, 200) << c.name;
    EXPECT_TRUE(ready_within(host, 10s)) << c.name;
  }

  const auto metrics = http_request(host.port(), "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  for (const char* line : {"ventrel_nats_reconnects_total 1", "ventrel_nats_connected 1",
                           R"(ventrel_http_requests_total{route="/api/current_user",status="503"})",
                           "ventrel_http_requests_in_flight 0", "ventrel_content_version 1",
                           "ventrel_session_read_duration_seconds_count"})
    EXPECT_NE(metrics.body.find(line), std::string::npos) << line << "\n" << metrics.body;
}

// A paused server keeps the connection looking up until pings go unanswered (two pings five
// seconds apart) while every request that needs it fails; readiness follows a timed check.
TEST(HostFaults, ReadinessFollowsATimedCheckOfNats) {
  OwnNats nats;
  HostServer host(host_args(nats));
  ASSERT_TRUE(ready_within(host, 10s)) << host.log();
  for (int round = 0; round < 2; ++round) {
    nats.pause();
    const auto paused = Clock::now();
    ventrel::testing::HttpResponse ready;
    while (seconds_since(paused) < 10) {
      ready = http_request(host.port(), "GET", "/readyz");
      if (ready.status != 200) break;
      std::this_thread::sleep_for(50ms);
    }
    // The check runs every second and waits at most --nats-timeout-ms (500 ms) for an answer.
    EXPECT_LT(seconds_since(paused), 3.0) << "round " << round;
    EXPECT_EQ(ready.status, 503) << "round " << round;
    EXPECT_EQ(ready.header("retry-after"), "1") << "round " << round;
    EXPECT_TRUE(ready.body.starts_with("not ready: NATS did not answer a ping: ") ||
                ready.body.starts_with("not ready: NATS check overdue"))
        << "round " << round << ": " << ready.body;
    // Answered at once, not after the check's deadline.
    const auto asked = Clock::now();
    EXPECT_EQ(http_request(host.port(), "GET", "/readyz").status, 503) << "round " << round;
    EXPECT_LT(seconds_since(asked), 0.25) << "round " << round;
    nats.resume();
    EXPECT_TRUE(ready_within(host, 10s)) << "round " << round << "\n" << host.log();
  }
}

TEST(HostFaults, ShutdownActsAtOnceAndEnforcesTheGrace) {
  struct Case {
    const char* name;
    bool stuck_request;  // a request held by a paused NATS when the signal arrives
    int status;
    // Sent, after a whole request and its answer, on a connection open at the signal.
    std::string half_sent = {};
  };
  const std::string chunked =
      "POST /api/get_site HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const Case& c : {Case{"idle", false, 0}, Case{"idle again", false, 0},
                        Case{"request outlives the grace", true, 1},
                        Case{"a client stuck in its header", false, 0, "POST /api/get_site HT"},
                        Case{"a client stuck in its body", false, 0, chunked + "5\r\nhel"}}) {
    OwnNats nats;
    // The timeouts outlast the grace: only the shutdown may close the half-sent request.
    HostServer host(host_args(
        nats, {"--session-timeout-ms", "30000", "--nats-timeout-ms", "30000", "--header-timeout-ms",
               "20000", "--body-timeout-ms", "20000", "--idle-timeout-ms", "20000"}));
    std::optional<Socket> half;
    if (!c.half_sent.empty()) {
      half.emplace(host.port());
      half->send(kGetSite);
      ASSERT_TRUE(half->receive(5s, nullptr, "}").starts_with("HTTP/1.1 200")) << c.name;
      half->send(c.half_sent);
    }
    std::future<void> stuck;
    if (c.stuck_request) {
      const auto cookie = nats.seed_session("{}");
      nats.pause();
      stuck = std::async(std::launch::async, [&host, cookie] {
        try {
          (void)http_request(host.port(), "POST", "/api/current_user", "",
                             {{"Sec-Fetch-Site", "same-origin"}, {"Cookie", cookie}});
        } catch (const std::exception&) {
        }  // cut off by the hard stop
      });
      // The signal must find the request held inside the host, however slowly it got there.
      bool held = false;
      for (const auto since = Clock::now(); !held && seconds_since(since) < 10;) {
        held = http_request(host.port(), "GET", "/metrics")
                   .body.find("ventrel_http_requests_in_flight 1") != std::string::npos;
        if (!held) std::this_thread::sleep_for(20ms);
      }
      ASSERT_TRUE(held) << host.log();
    }
    const auto start = Clock::now();
    host.signal(SIGTERM);
    EXPECT_TRUE(host.wait_for_log("shutting down")) << c.name;
    EXPECT_LT(seconds_since(start), 1.0) << c.name;
    EXPECT_EQ(host.wait(), c.status) << c.name << "\n" << host.log();
    // The grace is 1.5 s; without enforcing it the stuck request would hold the host 30 s.
    EXPECT_LT(seconds_since(start), 5.0) << c.name;
    if (c.stuck_request) {
      EXPECT_NE(host.log().find(R"("requests":"POST /api/current_user")"), std::string::npos)
          << host.log();
      stuck.get();
    }
  }
}

TEST(HostFaults, WaitsForNatsAtStart) {
  const int port = ventrel::testing::free_loopback_ports(1).front();
  auto host = std::async(std::launch::async, [&] {
    return std::make_unique<HostServer>(std::vector<std::string>{
        "--path", (ventrel::testing::source_dir() / "examples/site/questions").string(), "--nats",
        "nats://127.0.0.1:" + std::to_string(port), "--nats-start-wait-ms", "20000"});
  });
  // Once the host has tried that port and found no server there (a listener that hangs up),
  // a server appearing on it is found: the host keeps trying for 20 s.
  {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    const int reuse = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    const auto address = ventrel::testing::loopback_address(port);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    pollfd tried{listener, POLLIN, 0};
    const bool knocked = ::poll(&tried, 1, 60'000) == 1;
    if (knocked) ::close(::accept(listener, nullptr, nullptr));
    ::close(listener);
    ASSERT_TRUE(knocked) << "the host never tried its NATS address";
  }
  ventrel::testing::NatsServer nats(ventrel::testing::NatsServer::Config{{}, port});
  auto server = host.get();
  EXPECT_NE(server->log().find(R"("message":"waiting for NATS")"), std::string::npos);
  EXPECT_EQ(http_request(server->port(), "GET", "/readyz").status, 200);
}

}  // namespace

namespace {

// Submissions from several clients while nats-server is killed and started again on its
// store, three times: every submission answered 200 is stored once; one answered otherwise without
// an idempotency key is not stored at all (nothing a desk lists or moves); one with a key, sent
// again with it until answered 200, is stored once.
TEST(HostFaults, SubmissionsAcrossAStoreKillAreStoredOnceOrNotAtAll) {
  OwnNats nats;
  HostServer host(host_args(nats));
  struct Sent {
    std::string note;
    std::string key;  // empty: sent without one
    int status = 0;
  };
  constexpr int kClients = 8;
  const auto send = [&](const Sent& sent) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!sent.key.empty()) headers.emplace_back("Idempotency-Key", sent.key);
    return http_request(
               host.port(), "POST", "/api/submit_answer",
               ventrel::form::serialize({{"question_id", "/about"},
                                         {"alternative", "Leave feedback"},
                                         {"responses_json", R"({"note":")" + sent.note + R"("})"}}),
               headers)
        .status;
  };
  std::atomic<bool> stop = false;
  std::atomic<int> stored = 0;
  std::vector<std::vector<Sent>> sent(kClients);
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back([&, c] {
        for (int n = 0; !stop; ++n) {
          Sent one{"c" + std::to_string(c) + "-" + std::to_string(n),
                   n % 2 == 0 ? "key-" + std::to_string(c) + "-" + std::to_string(n) : ""};
          one.status = send(one);
          if (one.status == 200) ++stored;
          sent[c].push_back(std::move(one));
          // Paced while the store is away, so that the outage is not thousands of requests.
          if (sent[c].back().status != 200) std::this_thread::sleep_for(20ms);
        }
      });
    const auto wait_for_stored = [&](int count) {
      const auto start = Clock::now();
      while (stored < count && seconds_since(start) < 60) std::this_thread::sleep_for(10ms);
      return stored >= count;
    };
    for (int kill = 0; kill < 3; ++kill) {
      EXPECT_TRUE(wait_for_stored(stored + 30));
      nats.stop();
      nats.start();
    }
    EXPECT_TRUE(wait_for_stored(stored + 30));
    stop = true;
  }

  int failed = 0;
  for (auto& client : sent)
    for (auto& one : client) {
      if (one.status == 200) continue;
      ++failed;
      for (const auto start = Clock::now();
           !one.key.empty() && one.status != 200 && seconds_since(start) < 30;) {
        one.status = send(one);
        if (one.status != 200) std::this_thread::sleep_for(50ms);
      }
    }
  EXPECT_GT(failed, 0) << "the kill met no submission";

  auto store = ventrel::nats::connect(nats.url());
  ASSERT_TRUE(store) << store.error().message;
  const auto bucket = ventrel::nats::open_bucket(*store, "feedback");
  ASSERT_TRUE(bucket) << bucket.error().message;
  const auto keys = ventrel::nats::list_keys(*bucket);
  ASSERT_TRUE(keys) << keys.error().message;
  std::map<std::string, int> copies;
  for (const auto& key : *keys) {
    const auto value = ventrel::nats::get_value(*bucket, key);
    EXPECT_TRUE(value && *value) << key;
    if (!value || !*value) continue;
    const auto record = ventrel::json::parse(**value);
    EXPECT_TRUE(record) << **value;
    if (!record) continue;
    ++copies[(*record)["responses"]["note"].get<std::string>()];
  }
  int lost = 0;
  int doubled = 0;
  int stored_though_failed = 0;
  for (const auto& client : sent)
    for (const auto& one : client) {
      const int found = copies[one.note];
      if (one.status == 200) {
        lost += found == 0;
        doubled += found > 1;
      } else {
        EXPECT_TRUE(one.key.empty()) << one.note << " was never answered 200";
        stored_though_failed += found > 0;
      }
    }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(doubled, 0);
  EXPECT_EQ(stored_though_failed, 0);
}

}  // namespace
