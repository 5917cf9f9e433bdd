#include "ventrel/resource/listing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/nats_server.hpp"
#include "ventrel/nats/key_value.hpp"
#include "ventrel/nats/native.hpp"
#include "ventrel/support/error.hpp"

namespace {

using namespace ventrel;
using ventrel::testing::NatsServer;

// What a host keeping nothing answers: the bucket read afresh.
std::string fresh_listing(const nats::Bucket& bucket, resource::ListSettings limits) {
  limits.max_views = 0;
  resource::Listings once;
  auto text = once.list(bucket, limits);
  return text ? *text : "failed: " + text.error().message;
}

std::string listed(resource::Listings& listings, const nats::Bucket& bucket,
                   const resource::ListSettings& limits = {}) {
  auto text = listings.list(bucket, limits);
  return text ? *text : "failed: " + text.error().message;
}

// Polls `done` until it holds or a generous deadline passes.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Every listing after a change written through another connection (as another host
// writes) is answered from the view made at the first listing, byte for byte as a fresh
// reading, in the same order, whatever the change.
TEST(LiveView, AnswersAsAFreshReadingAcrossChanges) {
  const auto& server = NatsServer::shared();
  const auto other = nats::connect(server.url());
  ASSERT_TRUE(other) << other.error().message;
  const auto name = ventrel::testing::unique_name("live_changes");
  const auto bucket = nats::create_bucket(server.client(), name);
  ASSERT_TRUE(bucket) << bucket.error().message;
  const auto writer = nats::open_bucket(*other, name);
  ASSERT_TRUE(writer) << writer.error().message;
  ASSERT_TRUE(nats::put_value(*writer, "a", R"({"b":2,"a":1})"));
  ASSERT_TRUE(nats::put_value(*writer, "b", "not json"));
  ASSERT_TRUE(nats::put_value(*writer, "c", "[1,2.0,3.25]"));

  resource::Listings listings;
  const struct {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"the first listing", [] {}},
      {"nothing changed", [] {}},
      {"a value written again moves to the end",
       [&] { ASSERT_TRUE(nats::put_value(*writer, "a", R"({"moved":true})")); }},
      {"a new key", [&] { ASSERT_TRUE(nats::put_value(*writer, "d", R"("caf\u00e9")")); }},
      {"a value no longer JSON", [&] { ASSERT_TRUE(nats::put_value(*writer, "c", "{oops")); }},
      {"a value now JSON", [&] { ASSERT_TRUE(nats::put_value(*writer, "b", "{}")); }},
      {"a delete", [&] { ASSERT_TRUE(nats::delete_key(*writer, "d")); }},
      {"a purge", [&] { ASSERT_EQ(kvStore_Purge(writer->store(), "a", nullptr), NATS_OK); }},
      {"a deleted key written again",
       [&] { ASSERT_TRUE(nats::put_value(*writer, "d", "[\"back\"]")); }},
      {"a conditional delete",
       [&] {
         const auto entry = nats::get_entry(*writer, "b");
         ASSERT_TRUE(entry && *entry);
         ASSERT_TRUE(nats::delete_key_at(*writer, "b", (*entry)->revision));
       }},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(listed(listings, *bucket), fresh_listing(*bucket, {})) << step.what;
    EXPECT_EQ(listings.views(), 1u) << step.what;
  }
  EXPECT_EQ(listings.views_made(), 1u) << "every listing after the first came from the view";

  // A burst of writes, all acknowledged just before the listing, which the watcher takes a
  // while to hand on: the listing waits until the view has them all, never answering with
  // only some of them.
  auto* js = other->handles().jetstream.get();
  for (int i = 0; i < 3000; ++i) {
    const std::string subject = "$KV." + name + ".n" + std::to_string(i % 300);
    const std::string value = R"({"n":)" + std::to_string(i) + R"(,"text":")" +
                              std::string(200, 'x') + R"(","list":[1,2,3,{"a":null}]})";
    ASSERT_EQ(
        js_PublishAsync(js, subject.c_str(), value.data(), static_cast<int>(value.size()), nullptr),
        NATS_OK);
  }
  ASSERT_EQ(js_PublishAsyncComplete(js, nullptr), NATS_OK);
  const auto after_burst = listed(listings, *bucket);
  EXPECT_EQ(after_burst, fresh_listing(*bucket, {}));
  // (A view slower than the listing's wait gives way to a fresh reading, also right.)
  EXPECT_NE(after_burst.find(R"("n":2999,)"), std::string::npos) << "the last write is listed";
}

// A bucket made again under the same name, or its stream purged, is not answered from what
// the view held.
TEST(LiveView, ABucketMadeAgainOrPurgedIsReadAfresh) {
  const auto& client = NatsServer::shared().client();
  const auto name = ventrel::testing::unique_name("live_again");
  auto bucket = nats::create_bucket(client, name);
  ASSERT_TRUE(bucket) << bucket.error().message;
  ASSERT_TRUE(nats::put_value(*bucket, "old", "1"));
  resource::Listings listings;
  EXPECT_EQ(listed(listings, *bucket), "[1]");

  ASSERT_EQ(js_DeleteKeyValue(client.handles().jetstream.get(), name.c_str()), NATS_OK);
  bucket = nats::create_bucket(client, name);
  ASSERT_TRUE(bucket) << bucket.error().message;
  ASSERT_TRUE(nats::put_value(*bucket, "new", "2"));
  EXPECT_EQ(listed(listings, *bucket), "[2]") << "made again";
  EXPECT_EQ(listings.views_made(), 2u);

  const std::string stream = "KV_" + name;
  ASSERT_EQ(js_PurgeStream(client.handles().jetstream.get(), stream.c_str(), nullptr, nullptr),
            NATS_OK);
  EXPECT_EQ(listed(listings, *bucket), "[]") << "purged";
  EXPECT_EQ(listings.views_made(), 3u);
}

// Past the listing's limits the view gives way: the listing fails as a fresh reading does,
// and answers again once the bucket is back within them. Beyond the most buckets followed,
// the one listed longest ago is let go.
TEST(LiveView, KeepsToTheListingLimitsAndTheMostBucketsFollowed) {
  const auto& client = NatsServer::shared().client();
  resource::ListSettings limits;
  limits.max_entries = 3;
  limits.max_bytes = 12;
  limits.max_views = 2;
  resource::Listings listings;

  const auto name = ventrel::testing::unique_name("live_limits");
  const auto bucket = nats::create_bucket(client, name);
  ASSERT_TRUE(bucket) << bucket.error().message;
  for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(nats::put_value(*bucket, key, "[1]"));
  EXPECT_EQ(listed(listings, *bucket, limits), "[[1],[1],[1]]");
  const struct {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"one entry too many", [&] { ASSERT_TRUE(nats::put_value(*bucket, "d", "[1]")); }},
      {"back within the entries", [&] { ASSERT_TRUE(nats::delete_key(*bucket, "a")); }},
      {"too many bytes", [&] { ASSERT_TRUE(nats::put_value(*bucket, "b", "[1,2,3,4,5,6]")); }},
      {"back within the bytes", [&] { ASSERT_TRUE(nats::put_value(*bucket, "b", "[2]")); }},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(listed(listings, *bucket, limits), fresh_listing(*bucket, limits)) << step.what;
  }
  EXPECT_EQ(fresh_listing(*bucket, limits).find("failed"), std::string::npos)
      << "the bucket ends within its limits";

  std::vector<nats::Bucket> others;
  for (int i = 0; i < 2; ++i) {
    auto other = nats::create_bucket(client, ventrel::testing::unique_name("live_lru"));
    ASSERT_TRUE(other) << other.error().message;
    others.push_back(*other);
  }
  const auto made = listings.views_made();
  EXPECT_EQ(listed(listings, others[0], limits), "[]");
  EXPECT_EQ(listed(listings, *bucket, limits), fresh_listing(*bucket, limits));
  EXPECT_EQ(listed(listings, others[1], limits), "[]");  // lets others[0] go
  EXPECT_EQ(listings.views(), 2u);
  EXPECT_EQ(listings.views_made(), made + 2);
  EXPECT_EQ(listed(listings, *bucket, limits), fresh_listing(*bucket, limits));
  EXPECT_EQ(listings.views_made(), made + 2) << "still followed";
  EXPECT_EQ(listed(listings, others[0], limits), "[]");
  EXPECT_EQ(listings.views_made(), made + 3) << "followed again";
}

// Listings on several threads at once while another host writes: each shows at least the
// last write acknowledged before it began, whether it came from the view or a reading.
TEST(LiveView, ListingsOnManyThreadsNeverMissAnAcknowledgedWrite) {
  const auto& server = NatsServer::shared();
  const auto other = nats::connect(server.url());
  ASSERT_TRUE(other) << other.error().message;
  const auto name = ventrel::testing::unique_name("live_threads");
  const auto bucket = nats::create_bucket(server.client(), name);
  ASSERT_TRUE(bucket) << bucket.error().message;
  const auto writer = nats::open_bucket(*other, name);
  ASSERT_TRUE(writer) << writer.error().message;
  ASSERT_TRUE(nats::put_value(*writer, "fixed", "0"));
  ASSERT_TRUE(nats::put_value(*writer, "count", "0"));

  resource::ListSettings limits;
  limits.max_views = 1;
  resource::Listings listings;
  constexpr int kWrites = 150;
  constexpr int kReaders = 4;
  std::atomic<int> acknowledged{0};
  std::atomic<bool> writing{true};
  std::vector<std::string> problems(kReaders);
  std::vector<int> listings_made(kReaders, 0);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&, r] {
      while (writing && problems[r].empty()) {
        const int before = acknowledged;
        const auto text = listings.list(*bucket, limits);
        ++listings_made[r];
        // The bucket is [0, count]: "fixed" first, "count" written again and again.
        int count = -1;
        if (!text || std::sscanf(text->c_str(), "[0,%d]", &count) != 1)
          problems[r] = "listing " + (text ? *text : text.error().message);
        else if (count < before)
          problems[r] = "listed " + std::to_string(count) + " after " + std::to_string(before) +
                        " was acknowledged";
      }
      nats::release_thread_memory();
    });
  for (int i = 1; i <= kWrites; ++i) {
    ASSERT_TRUE(nats::put_value(*writer, "count", std::to_string(i)));
    acknowledged = i;
  }
  writing = false;
  for (auto& reader : readers) reader.join();
  for (int r = 0; r < kReaders; ++r) {
    EXPECT_EQ(problems[r], "") << "reader " << r;
    EXPECT_GT(listings_made[r], 0) << "reader " << r;
  }
  EXPECT_EQ(listed(listings, *bucket, limits), "[0," + std::to_string(kWrites) + "]");
}

// While the connection is down a listing fails instead of answering from the view; once it
// is back, the view is made again and shows what was written meanwhile.
TEST(LiveView, AReconnectMakesTheViewAgain) {
  NatsServer server(NatsServer::Config{});
  nats::ConnectOptions options;
  options.reconnect_wait = std::chrono::milliseconds(20);
  const auto client = nats::connect(server.url(), options);
  ASSERT_TRUE(client) << client.error().message;
  const auto name = ventrel::testing::unique_name("live_reconnect");
  const auto bucket = nats::create_bucket(*client, name);
  ASSERT_TRUE(bucket) << bucket.error().message;
  ASSERT_TRUE(nats::put_value(*bucket, "a", "1"));
  resource::Listings listings;
  EXPECT_EQ(listed(listings, *bucket), "[1]");

  server.kill();
  ASSERT_TRUE(eventually([&] { return !nats::connected(bucket->client()); }));
  const auto down = listings.list(*bucket, {});
  ASSERT_FALSE(down) << "answered while the connection is down: " << *down;
  EXPECT_EQ(down.error().message, nats::kNotConnected);

  server.restart();
  ASSERT_TRUE(eventually([&] { return nats::connected(bucket->client()); }));
  // Written through another connection, which the view's watcher may not have seen.
  const auto other = nats::connect(server.url());
  ASSERT_TRUE(other) << other.error().message;
  const auto writer = nats::open_bucket(*other, name);
  ASSERT_TRUE(writer) << writer.error().message;
  ASSERT_TRUE(nats::put_value(*writer, "b", "2"));
  EXPECT_EQ(listed(listings, *bucket), "[1,2]");
  EXPECT_EQ(listings.views_made(), 2u);
  ASSERT_TRUE(nats::put_value(*writer, "a", "3"));
  EXPECT_EQ(listed(listings, *bucket), "[2,3]");
  EXPECT_EQ(listings.views_made(), 2u);
}

}  // namespace
