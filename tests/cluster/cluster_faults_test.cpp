// The host on a three-node JetStream cluster: answers it acknowledged survive the loss of a
// node mid-load, each stored exactly once; and streams made with other settings are reported,
// not changed.

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/host_server.hpp"
#include "support/nats_cluster.hpp"
#include "support/paths.hpp"
#include "ventrel/answers/answer.hpp"
#include "ventrel/chain/node.hpp"
#include "ventrel/events/store/store.hpp"
#include "ventrel/nats/key_value.hpp"
#include "ventrel/nats/stream.hpp"
#include "ventrel/support/json.hpp"
#include "ventrel/url/form.hpp"

namespace {

using ventrel::testing::HostServer;
using ventrel::testing::NatsCluster;

std::string questions_dir() {
  return (ventrel::testing::source_dir() / "examples" / "site" / "questions").string();
}

// The chain hash of an acknowledged submission of a feedback note, or "" when it was refused
// (then `refusal` says how).
std::string submit_order(int port, int n, std::string& refusal) {
  try {
    const auto response = ventrel::testing::http_request(
        port, "POST", "/api/submit_answer",
        ventrel::form::serialize({{"question_id", "/about"},
                                  {"alternative", "Leave feedback"},
                                  {"responses_json", R"({"n":)" + std::to_string(n) + "}"}}));
    refusal = std::to_string(response.status) + " " + response.body;
    if (response.status != 200) return "";
    const auto body = ventrel::json::parse(response.body);
    return body ? (*body)["chain_hash"].get<std::string>() : "";
  } catch (const std::exception& e) {
    refusal = e.what();
    return "";
  }
}

TEST(Cluster, AcknowledgedAnswersSurviveALostNodeExactlyOnce) {
  NatsCluster cluster(3);
  HostServer host({"--path", questions_dir(), "--nats", cluster.urls(), "--replicas", "3"});

  std::vector<std::string> acknowledged;
  int attempts = 0;
  std::string refusal;
  // Submits until `count` more are acknowledged; refusals while the cluster elects new
  // leaders are expected and retried after a pause, as a client would. Bounded by time, since
  // a refusal may come at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  const auto acknowledge = [&](int count) {
    for (int got = 0; got < count && std::chrono::steady_clock::now() < deadline; ++attempts) {
      auto hash = submit_order(host.port(), attempts, refusal);
      if (hash.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      acknowledged.push_back(std::move(hash));
      ++got;
    }
  };
  acknowledge(15);
  cluster.kill(0);
  acknowledge(15);
  cluster.start(0);
  acknowledge(15);
  ASSERT_EQ(acknowledged.size(), 45u)
      << "after " << attempts << " attempts, the last refused with " << refusal << "\n"
      << host.log();
  EXPECT_EQ(std::set<std::string>(acknowledged.begin(), acknowledged.end()).size(), 45u);

  auto client = ventrel::nats::connect(cluster.urls());
  ASSERT_TRUE(client) << client.error().message;
  const auto answers = ventrel::nats::open_bucket(*client, "feedback");
  ASSERT_TRUE(answers) << answers.error().message;
  const auto chains = ventrel::nats::open_bucket(*client, ventrel::chain::kBucket);
  ASSERT_TRUE(chains) << chains.error().message;
  for (const auto& hash : acknowledged) {
    const auto value = ventrel::nats::get_value(*answers, hash);
    ASSERT_TRUE(value && *value) << "answer " << hash << " lost";
    const auto answer = ventrel::answers::decode_answer(**value);
    ASSERT_TRUE(answer) << **value;
    EXPECT_EQ(answer->id, hash);
    const auto node = ventrel::nats::get_value(*chains, hash);
    EXPECT_TRUE(node && *node) << "chain node " << hash << " lost";
    // A history read through a replica that is still catching up after its restart can come
    // back short or time out for a moment; the event must be there once it has.
    auto history = ventrel::events::store::load_events(*client, "feedback", hash);
    for (int i = 0; i < 100 && (!history || history->empty()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      history = ventrel::events::store::load_events(*client, "feedback", hash);
    }
    ASSERT_TRUE(history) << history.error().message;
    EXPECT_EQ(history->size(), 1u) << "events of " << hash;
  }
  const auto events = ventrel::nats::lookup_stream(*client, "EVENTS");
  ASSERT_TRUE(events && *events);
  EXPECT_EQ((*events)->replicas, 3);
}

// Streams and buckets that exist with other copies or storage are named in a warning with what
// to do, and left as they are.
TEST(Cluster, DifferingStreamSettingsAreReportedAndLeftAlone) {
  NatsCluster single(1);
  natsConnection* connection = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&connection, single.url(0).c_str()), NATS_OK);
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, connection, nullptr), NATS_OK);
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = "EVENTS";
  const char* subjects[] = {"events.>"};
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Storage = js_MemoryStorage;
  ASSERT_EQ(js_AddStream(nullptr, js, &config, nullptr, nullptr), NATS_OK);
  for (const char* name : {"ventrel_sessions", "feedback"}) {
    kvConfig bucket;
    kvConfig_Init(&bucket);
    bucket.Bucket = name;
    kvStore* store = nullptr;
    ASSERT_EQ(js_CreateKeyValue(&store, js, &bucket), NATS_OK);
    kvStore_Destroy(store);
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);

  HostServer host({"--path", questions_dir(), "--nats", single.url(0), "--replicas", "3"});
  const auto log = host.log();
  const std::string warning = "stream settings differ from the configured ones; left unchanged";
  for (const auto& [stream, differs] : std::vector<std::pair<std::string, std::string>>{
           {"EVENTS", "replicas 1, wanted 3; memory storage, wanted file"},
           {"KV_ventrel_sessions", "replicas 1, wanted 3"},
           {"KV_feedback", "replicas 1, wanted 3"}}) {
    EXPECT_NE(log.find(R"("stream":")" + stream + R"(","differs":")" + differs + "\""),
              std::string::npos)
        << stream << "\n"
        << log;
  }
  EXPECT_NE(log.find(warning), std::string::npos);
  EXPECT_NE(log.find("nats stream edit EVENTS --replicas N"), std::string::npos);

  auto client = ventrel::nats::connect(single.url(0));
  ASSERT_TRUE(client) << client.error().message;
  const auto events = ventrel::nats::lookup_stream(*client, "EVENTS");
  ASSERT_TRUE(events && *events);
  EXPECT_FALSE((*events)->file_storage);
  EXPECT_LE((*events)->replicas, 1);
}

}  // namespace
