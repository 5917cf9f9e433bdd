// The host on a three-node JetStream cluster: answers it acknowledged survive the loss of a
// node mid-load, each stored exactly once; of concurrent moves of one record, through
// several connections or hosts, exactly one is stored; and streams made with other settings
// are reported, not changed.

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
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
    // Every acknowledged answer is checked, so a failure lists each one lost.
    EXPECT_TRUE(value && *value) << "answer " << hash << " lost";
    if (!value || !*value) continue;
    const auto answer = ventrel::answers::decode_answer(**value);
    EXPECT_TRUE(answer) << **value;
    if (answer) {
      EXPECT_EQ(answer->id, hash);
    }
    const auto node = ventrel::nats::get_value(*chains, hash);
    EXPECT_TRUE(node && *node) << "chain node " << hash << " lost";
    // Right after the node's return a read may time out for a moment; one that answers is
    // whole, even when a replica still catching up serves it.
    auto history = ventrel::events::store::load_events(*client, "feedback", hash);
    for (int i = 0; i < 100 && !history; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      history = ventrel::events::store::load_events(*client, "feedback", hash);
    }
    EXPECT_TRUE(history) << hash << ": " << history.error().message;
    if (history) {
      EXPECT_EQ(history->size(), 1u) << "events of " << hash;
    }
  }
  const auto events = ventrel::nats::lookup_stream(*client, "EVENTS");
  ASSERT_TRUE(events && *events);
  EXPECT_EQ((*events)->replicas, 3);
}

// The node that leads the stream `name` now, by its index in the cluster; -1 while none does.
int stream_leader(const NatsCluster& cluster, const std::string& name) {
  natsConnection* connection = nullptr;
  if (natsConnection_ConnectTo(&connection, cluster.urls().c_str()) != NATS_OK) return -1;
  jsCtx* js = nullptr;
  int leader = -1;
  jsStreamInfo* info = nullptr;
  if (natsConnection_JetStream(&js, connection, nullptr) == NATS_OK &&
      js_GetStreamInfo(&info, js, name.c_str(), nullptr, nullptr) == NATS_OK &&
      info->Cluster != nullptr && info->Cluster->Leader != nullptr) {
    const std::string node = info->Cluster->Leader;  // "n1", "n2", ...
    if (node.size() > 1 && node[0] == 'n') leader = std::stoi(node.substr(1)) - 1;
  }
  jsStreamInfo_Destroy(info);
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
  return leader;
}

// While the cluster elects a new leader for the events no write can succeed; the host's
// connection stays up all along (it reconnects to another node at once), so only a check
// that asks JetStream itself can tell a balancer to steer away.
TEST(Cluster, ReadinessFailsWhileTheEventsLeaderIsElected) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  NatsCluster cluster(3);
  HostServer host({"--path", questions_dir(), "--nats", cluster.urls(), "--replicas", "3",
                   "--nats-timeout-ms", "1000"});
  std::string refusal;
  // The first submissions place the buckets' copies.
  bool stored = false;
  for (const auto start = Clock::now(); !stored && Clock::now() - start < 60s;)
    stored = !submit_order(host.port(), 0, refusal).empty();
  ASSERT_TRUE(stored) << refusal << "\n" << host.log();
  const int leader = stream_leader(cluster, "EVENTS");
  ASSERT_GE(leader, 0);

  struct Poll {
    Clock::time_point at;
    int status;
  };
  std::mutex mutex;
  std::vector<Poll> polls;  // guarded by `mutex`
  std::atomic<bool> polling = true;
  std::jthread poller([&] {
    while (polling) {
      int status = 0;
      try {
        status = ventrel::testing::http_request(host.port(), "GET", "/readyz").status;
      } catch (const std::exception&) {
      }
      const std::lock_guard lock(mutex);
      polls.push_back({Clock::now(), status});
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto killed = Clock::now();
  cluster.kill(leader);
  std::optional<Clock::time_point> written;
  // The start of the last refused submission: one sent before the new leader answered may
  // only be refused after it does, so only that start is known to lie within the outage.
  auto refused_from = killed;
  std::string refusals;
  for (int n = 1; !written && Clock::now() - killed < 60s; ++n) {
    const auto sent = Clock::now();
    if (!submit_order(host.port(), n, refusal).empty()) {
      written = Clock::now();
    } else {
      refused_from = sent;
      refusals += std::to_string(std::chrono::duration<double>(sent - killed).count()) +
                  " s: " + refusal + "\n";
    }
  }
  // Ready again once writes succeed, within a check or two.
  bool ready = false;
  for (const auto since = Clock::now(); written && !ready && Clock::now() - since < 20s;) {
    {
      const std::lock_guard lock(mutex);
      ready = !polls.empty() && polls.back().status == 200 && polls.back().at > *written;
    }
    std::this_thread::sleep_for(50ms);
  }
  polling = false;
  poller.join();
  ASSERT_TRUE(written) << "no write succeeded after the leader's loss: " << refusal;
  EXPECT_TRUE(ready) << host.log();

  // The check runs every second and waits at most the NATS timeout (1 s) for each answer.
  const auto noticed = killed + 3s;
  int refused = 0;
  for (const auto& poll : polls) {
    if (poll.at < noticed || poll.at > refused_from) continue;
    EXPECT_EQ(poll.status, 503) << std::chrono::duration<double>(poll.at - killed).count()
                                << " s after the kill; refusals after it:\n"
                                << refusals;
    refused += poll.status == 503 ? 1 : 0;
  }
  const auto outage = std::chrono::duration<double>(*written - killed).count();
  // An election shorter than the check's notice leaves nothing to see; one that outlasts it
  // by a second must have been seen by several polls.
  if (refused_from > noticed + 1s) {
    EXPECT_GT(refused, 0) << "writes failed for " << outage << " s";
  }
  cluster.start(leader);
}

// The leader checks an expected sequence against what it has stored, so appends that arrive
// while another is still being replicated would all pass that check alone.
TEST(Cluster, OfAppendsExpectingTheSameSequenceExactlyOneIsStored) {
  NatsCluster cluster(3);
  ventrel::nats::ConnectOptions options;
  options.replicas = 3;
  options.timeout = std::chrono::milliseconds(5000);
  auto setup = ventrel::nats::connect(cluster.urls(), options);
  ASSERT_TRUE(setup) << setup.error().message;
  // A cluster just formed may not answer stream requests for a moment.
  auto made = ventrel::nats::ensure_stream(*setup, ventrel::events::store::kStream,
                                           ventrel::events::store::kStreamSubjects);
  for (int i = 0; i < 100 && !made; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    made = ventrel::nats::ensure_stream(*setup, ventrel::events::store::kStream,
                                        ventrel::events::store::kStreamSubjects);
  }
  ASSERT_TRUE(made) << made.error().message;
  constexpr int kWriters = 6;
  std::vector<ventrel::nats::Client> writers;
  for (int i = 0; i < kWriters; ++i) {
    // Each through another node, which forwards to the leader.
    auto client = ventrel::nats::connect(cluster.url(i % 3), options);
    ASSERT_TRUE(client) << client.error().message;
    writers.push_back(std::move(*client));
  }
  // A node that has just joined may not yet answer for the stream (no responders): wait until
  // the stream is found through every writer's node before racing them.
  for (const auto& writer : writers) {
    bool found = false;
    for (int i = 0; i < 200 && !found; ++i) {
      const auto info = ventrel::nats::lookup_stream(writer, ventrel::events::store::kStream);
      found = info && *info;
      if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(found) << "the stream cannot be found through every node";
  }

  for (int round = 0; round < 12; ++round) {
    const auto id = "order-" + std::to_string(round);
    const auto placed = ventrel::events::store::append_event(*setup, 0, "orders", id, "placed",
                                                             ventrel::json::Value::object(), 1);
    ASSERT_TRUE(placed) << placed.error().message;
    std::atomic<int> stored = 0;
    std::atomic<int> refused = 0;
    std::latch start(kWriters);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        const auto ack = ventrel::events::store::append_event(
            writers[static_cast<std::size_t>(i)], placed->sequence, "orders", id, "confirmed",
            ventrel::json::Value{{"by", "w" + std::to_string(i)}}, 2);
        if (ack) {
          ++stored;
        } else if (ack.error().kind == ventrel::nats::PublishError::Kind::WrongLastSequence) {
          ++refused;
        } else {
          ADD_FAILURE() << ack.error().message;
        }
      });
    }
    threads.clear();
    EXPECT_EQ(stored, 1) << "round " << round;
    EXPECT_EQ(refused, kWriters - 1) << "round " << round;
    const auto history = ventrel::events::store::load_events(*setup, "orders", id);
    ASSERT_TRUE(history) << history.error().message;
    EXPECT_EQ(history->size(), 2u) << "round " << round;
  }
}

// Clerks confirming the same order at the same moment through two hosts, before, during and
// after the loss of a node: one wins, each loser is told why, and the store holds the
// winner's move once and no loser's.
TEST(Cluster, ConcurrentMovesThroughTwoHostsHaveOneWinnerAcrossANodeLoss) {
  NatsCluster cluster(3);
  const std::vector<std::string> args{"--path",       questions_dir(), "--nats",
                                      cluster.urls(), "--replicas",    "3"};
  HostServer first(args);
  HostServer second(args);
  const std::vector<const HostServer*> hosts{&first, &second};

  auto client = ventrel::nats::connect(cluster.urls());
  ASSERT_TRUE(client) << client.error().message;
  const auto sessions = ventrel::nats::open_bucket(*client, "ventrel_sessions");
  ASSERT_TRUE(sessions) << sessions.error().message;
  constexpr int kClerks = 4;
  std::vector<std::string> cookies;
  for (int i = 0; i < kClerks; ++i) {
    const auto id = "cluster-clerk-" + std::to_string(i) + "-0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(ventrel::nats::put_value(
        *sessions, id,
        R"({"user":{"sub":"s-clerk)" + std::to_string(i) + R"(","username":"clerk)" +
            std::to_string(i) + R"(","display_name":"C","groups":["staff","members"]}})"));
    cookies.push_back("ventrel_session=" + id);
  }

  const auto post = [&](int host, const ventrel::form::Pairs& form, const std::string& cookie) {
    try {
      return ventrel::testing::http_request(
          hosts[static_cast<std::size_t>(host % 2)]->port(), "POST", "/api/submit_answer",
          ventrel::form::serialize(form), {{"Sec-Fetch-Site", "same-origin"}, {"Cookie", cookie}});
    } catch (const std::exception& e) {
      return ventrel::testing::HttpResponse{0, {}, e.what()};
    }
  };
  const auto move = [&](int clerk, const std::string& order) {
    try {
      return ventrel::testing::http_request(
          hosts[static_cast<std::size_t>(clerk % 2)]->port(), "POST", "/api/transition_answers",
          ventrel::form::serialize({{"question_id", "/staff/desk"},
                                    {"alternative", "Orders"},
                                    {"items[0][feature_name]", "Open orders"},
                                    {"items[0][item_id]", order},
                                    {"items[0][to]", "confirmed"}}),
          {{"Sec-Fetch-Site", "same-origin"},
           {"Cookie", cookies[static_cast<std::size_t>(clerk)]}});
    } catch (const std::exception& e) {
      return ventrel::testing::HttpResponse{0, {}, e.what()};
    }
  };

  int rounds_won = 0;
  int round = 0;
  const auto play = [&](int count) {
    for (int played = 0; played < count; ++round) {
      ASSERT_LT(round, 200) << "orders kept being refused";
      const auto placed = post(round,
                               {{"question_id", "/orders/kit"},
                                {"alternative", "Place the order"},
                                {"responses_json", R"({"email":"r@example.org"})"}},
                               cookies[static_cast<std::size_t>(round % kClerks)]);
      if (placed.status != 200) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      ++played;
      const auto order = (*ventrel::json::parse(placed.body))["chain_hash"].get<std::string>();
      std::vector<ventrel::testing::HttpResponse> answers(kClerks);
      {
        std::latch start(kClerks);
        std::vector<std::jthread> threads;
        for (int i = 0; i < kClerks; ++i) {
          threads.emplace_back([&, i] {
            start.arrive_and_wait();
            answers[static_cast<std::size_t>(i)] = move(i, order);
          });
        }
      }
      const auto prefix = "ServerError|" + order + ": error running server function: ";
      std::set<std::string> winners;
      std::set<std::string> refused;
      for (int i = 0; i < kClerks; ++i) {
        const auto& answer = answers[static_cast<std::size_t>(i)];
        const auto clerk = "clerk" + std::to_string(i);
        if (answer.status == 200) {
          winners.insert(clerk);
        } else if (answer.body == prefix + "item was just changed by someone else, try again" ||
                   answer.body == prefix + R"(no transition to "confirmed" from this item's )"
                                           R"(current state "confirmed")") {
          refused.insert(clerk);
        }
        // Anything else (a storage failure while leaders are elected) leaves the outcome
        // open: stored once or not at all.
      }
      EXPECT_LE(winners.size(), 1u) << "round " << round;
      rounds_won += winners.size() == 1 ? 1 : 0;

      // While leaders are elected a read may time out; one that answers is whole.
      auto history = ventrel::events::store::load_events(*client, "orders", order);
      for (int i = 0; i < 100 && !history; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        history = ventrel::events::store::load_events(*client, "orders", order);
      }
      ASSERT_TRUE(history) << history.error().message;
      std::map<std::string, int> moves;
      for (const auto& event : *history)
        if (event.event_type == "confirmed") ++moves[event.payload.value("by", "")];
      EXPECT_LE(moves.size(), 1u) << "round " << round;
      for (const auto& clerk : winners) EXPECT_EQ(moves[clerk], 1) << clerk;
      for (const auto& clerk : refused) EXPECT_EQ(moves[clerk], 0) << clerk;
    }
  };
  play(2);
  cluster.kill(0);
  play(2);
  cluster.start(0);
  play(2);
  EXPECT_GE(rounds_won, 4) << first.log() << second.log();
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
