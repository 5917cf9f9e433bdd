/*
 * Checks how long sessions live, which is set on the NATS bucket that holds them, and that routes
 * that only read set no cookie. The tests use one shared nats-server, so a host started by one
 * test can change the lifetime that another finds. One test writes a session record into the
 * bucket itself and sends its key as the cookie; another prepares a bucket with a wrong lifetime
 * and checks that hosts correct it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/host_server.hpp"
#include "support/nats_server.hpp"
#include "support/paths.hpp"
#include "ventrel/nats/key_value.hpp"
#include "ventrel/nats/native.hpp"

namespace {

using namespace std::chrono_literals;
using ventrel::testing::HostServer;
using ventrel::testing::http_request;
using ventrel::testing::NatsServer;

std::string example_questions() {
  return (ventrel::testing::source_dir() / "examples" / "site" / "questions").string();
}

// NATS keeps a bucket X in a stream named KV_X, whose MaxAge counts nanoseconds. An unreadable
// stream gives -1, which equals none of the lifetimes expected below.
std::int64_t session_bucket_max_age() {
  jsStreamInfo* info = nullptr;
  jsErrCode code{};
  const auto status =
      js_GetStreamInfo(&info, NatsServer::shared().client().handles().jetstream.get(),
                       "KV_ventrel_sessions", nullptr, &code);
  EXPECT_EQ(status, NATS_OK);
  // Copied out before the destroy below frees Config together with info.
  const auto age = info != nullptr ? info->Config->MaxAge : -1;
  jsStreamInfo_Destroy(info);
  return age;
}

// Sec-Fetch-Site is needed because the host refuses a post that carries a session cookie without
// showing where it comes from.
std::string current_user(const HostServer& host, const std::string& cookie) {
  return http_request(host.port(), "POST", "/api/current_user", "",
                      {{"Sec-Fetch-Site", "same-origin"}, {"Cookie", cookie}})
      .body;
}

TEST(Sessions, LastTheConfiguredLifetimeAndNoLonger) {
  HostServer host(
      {"--path", example_questions(), "--nats", NatsServer::shared().url(), "--session-ttl", "5s"});
  EXPECT_EQ(session_bucket_max_age(), std::chrono::nanoseconds(5s).count());
  const auto bucket = ventrel::nats::open_bucket(NatsServer::shared().client(), "ventrel_sessions");
  ASSERT_TRUE(bucket) << bucket.error().message;
  const std::string id = "lifetime-session-0123456789abcdef";
  // Taken before the write, so the entry is slightly younger than the time counted from here: at 3
  // s it is well within its 5 s, and just after 5 s it may still be there.
  const auto written = std::chrono::steady_clock::now();
  ASSERT_TRUE(ventrel::nats::put_value(
      *bucket, id, R"({"user":{"sub":"s","username":"ann","display_name":"Ann"}})"));
  const std::string cookie = "ventrel_session=" + id;
  // The stored record has no groups; the host answers with an empty list for them.
  const std::string signed_in = R"({"sub":"s","username":"ann","display_name":"Ann","groups":[]})";

  std::this_thread::sleep_until(written + 3s);
  EXPECT_EQ(current_user(host, cookie), signed_in);

  // The server expires entries on its own schedule: allow it a few seconds past the lifetime.
  std::this_thread::sleep_until(written + 5s);
  std::string after;
  // Up to 50 tries 100 ms apart, so about 5 s plus the requests. The assignment in the condition
  // keeps the last answer, which fails the check below if the tries run out.
  for (int i = 0; i < 50 && (after = current_user(host, cookie)) != "null"; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(after, "null");
}

TEST(Sessions, AnExistingBucketIsBroughtToTheConfiguredLifetime) {
  // As the faulty version made it: 14 days read as nanoseconds, about 1.2 seconds.
  kvConfig config;
  kvConfig_Init(&config);
  config.Bucket = "ventrel_sessions";
  // 14 x 86,400 x 1,000 = 1,209,600,000 is 14 days in milliseconds, but TTL counts nanoseconds,
  // which makes it 1.2096 s.
  config.TTL = 1209600000;
  kvStore* store = nullptr;
  ASSERT_EQ(
      js_CreateKeyValue(&store, NatsServer::shared().client().handles().jetstream.get(), &config),
      NATS_OK);
  // Frees only the local handle; the bucket stays on the server for the hosts below to find.
  kvStore_Destroy(store);

  {
    HostServer host({"--path", example_questions(), "--nats", NatsServer::shared().url()});
    EXPECT_EQ(session_bucket_max_age(), std::chrono::nanoseconds(std::chrono::days(14)).count());
    EXPECT_NE(
        host.log().find(R"("message":"session bucket lifetime changed to the configured one")"),
        std::string::npos)
        << host.log();
    EXPECT_NE(host.log().find(R"("was_ns":"1209600000")"), std::string::npos) << host.log();
  }
  // A bucket that already has the configured lifetime is left as it is, without a log line.
  HostServer again({"--path", example_questions(), "--nats", NatsServer::shared().url()});
  EXPECT_EQ(again.log().find("lifetime changed"), std::string::npos) << again.log();
  // And a shorter lifetime than the duplicate window still applies.
  HostServer shorter({"--path", example_questions(), "--nats", NatsServer::shared().url(),
                      "--session-ttl", "30s"});
  // nats-server rejects a stream whose duplicate window is longer than its MaxAge, so 30 s can
  // take effect only if the window shrinks with it.
  EXPECT_EQ(session_bucket_max_age(), std::chrono::nanoseconds(30s).count());
}

TEST(Sessions, ReadingHandsOutNoCookie) {
  HostServer host({"--path", example_questions(), "--nats", NatsServer::shared().url()});
  for (const auto& path : {"/api/current_user", "/api/get_site"}) {
    const auto first = http_request(host.port(), "POST", path);
    EXPECT_EQ(first.status, 200);
    EXPECT_FALSE(first.header("set-cookie")) << path;
  }
}

}  // namespace
