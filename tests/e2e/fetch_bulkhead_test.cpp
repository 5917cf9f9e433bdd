// Slow outside servers hold only the fetches' own places: with every place and queue seat
// taken by fetches that wait on a stand-in https server, further fetches are turned away
// with 503 at once and pages are still served. Everything runs inside a network namespace of
// the test's own (the host, a nats-server and the stand-in), so nothing leaves the machine.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/host_server.hpp"
#include "support/loopback.hpp"
#include "support/nats_server.hpp"
#include "support/network_namespace.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using ventrel::testing::HostServer;
using ventrel::testing::http_request;
using ventrel::testing::HttpResponse;
using Clock = std::chrono::steady_clock;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Polls `done` until it holds or a generous deadline passes.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(FetchBulkhead, SlowFetchesDoNotHoldTheWorkersThatServePages) {
  const fs::path dir = fs::temp_directory_path() / ventrel::testing::unique_name("ventrel-bulk-");
  write_file(dir / "site/questions/about.yaml", R"(name: About
description: A page that needs nothing from outside.
alternatives:
  - name: See the slow data
    action: /hold
)");
  write_file(dir / "site/questions/hold.yaml", R"(name: Hold
description: Outside data that takes its time.
alternatives:
  - name: Show
    features:
      - name: Slow
        resource: {source: {kind: url, url: 'https://11.0.0.1/hold'}, public: true}
)");
  const auto skipped = ventrel::testing::in_network_namespace({"11.0.0.1"}, [&] {
    const ventrel::testing::HttpsStandin https(dir / "https");
    ventrel::testing::NatsServer nats(
        ventrel::testing::NatsServer::Config{.text = {}, .port = 0, .fork_here = true});
    // Four workers; two fetches at once and one waiting may hold three of them.
    HostServer host({"--path", (dir / "site/questions").string(), "--nats", nats.url(), "--workers",
                     "4", "--fetch-concurrency", "2", "--fetch-queue-limit", "1",
                     "--fetch-timeout-ms", "120000", "--extra-ca-file", https.ca_file().string()},
                    true);

    constexpr int kFetches = 6;
    std::vector<std::future<HttpResponse>> fetches;
    for (int i = 0; i < kFetches; ++i)
      fetches.push_back(std::async(std::launch::async, [&] {
        return http_request(host.port(), "POST", "/api/get_resource",
                            "question_id=/hold&alternative=Show&feature_name=Slow",
                            {{"Content-Type", "application/x-www-form-urlencoded"}});
      }));
    // Two fetches reach the stand-in and wait there; one waits for a place; the other three
    // are turned away.
    ASSERT_TRUE(eventually([&] { return count_of(https.requests(), " /hold\n") == 2; }))
        << https.requests();
    int refused = 0;
    ASSERT_TRUE(eventually([&] {
      refused = 0;
      for (auto& f : fetches)
        if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) ++refused;
      return refused == kFetches - 3;
    }));

    // A page is answered while every fetch still waits.
    auto page =
        std::async(std::launch::async, [&] { return http_request(host.port(), "GET", "/about"); });
    const bool page_first = page.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(page_first) << "the page waited for the fetches";
    EXPECT_EQ(count_of(https.requests(), " /hold\n"), 2u) << "a fetch ended before the page";

    https.release();
    EXPECT_EQ(page.get().status, 200);
    int answered = 0;
    int busy = 0;
    for (auto& f : fetches) {
      const auto response = f.get();
      if (response.status == 200) {
        ++answered;
        EXPECT_EQ(response.body, "[]");
      } else {
        ++busy;
        EXPECT_EQ(response.status, 503);
        EXPECT_EQ(response.body,
                  "ServerError|too many resource fetches in progress; try again shortly");
        EXPECT_EQ(response.header("Retry-After").value_or(""), "1");
      }
    }
    EXPECT_EQ(answered, 3);
    EXPECT_EQ(busy, kFetches - 3);
    // The third fetch got its place once one of the first two was answered.
    EXPECT_EQ(count_of(https.requests(), " /hold\n"), 3u);
    nats.kill();
  });
  fs::remove_all(dir);
  if (skipped) GTEST_SKIP() << *skipped;
}

}  // namespace
