// Writes that fail half way through a submission or a move, made to fail by the store itself:
// a stream whose largest message is set below what one write needs refuses exactly that write.
// A submission answered with failure must leave nothing that staff can list or move, a repeat
// under its idempotency key must complete it once, and a move whose record write failed must
// see the record brought up to its history without another move.

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/host_server.hpp"
#include "support/nats_server.hpp"
#include "support/paths.hpp"
#include "support/sha256.hpp"
#include "ventrel/answers/answer.hpp"
#include "ventrel/events/store/store.hpp"
#include "ventrel/nats/key_value.hpp"
#include "ventrel/nats/native.hpp"
#include "ventrel/support/json.hpp"
#include "ventrel/url/form.hpp"

namespace {

using ventrel::testing::HostServer;
using ventrel::testing::HttpResponse;
using ventrel::testing::NatsServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const ventrel::nats::Client& client() { return NatsServer::shared().client(); }

using ventrel::testing::sha256_hex;

// Sets the largest message `stream` stores (-1: no limit beyond the server's).
void limit_messages(const std::string& stream, std::int32_t bytes) {
  auto* js = client().handles().jetstream.get();
  jsStreamInfo* info = nullptr;
  jsErrCode code{};
  ASSERT_EQ(js_GetStreamInfo(&info, js, stream.c_str(), nullptr, &code), NATS_OK) << stream;
  info->Config->MaxMsgSize = bytes;
  jsStreamInfo* updated = nullptr;
  const auto status = js_UpdateStream(&updated, js, info->Config, nullptr, &code);
  jsStreamInfo_Destroy(updated);
  jsStreamInfo_Destroy(info);
  ASSERT_EQ(status, NATS_OK) << stream << " " << code;
}

// Every stored order whose responses carry `marker`.
std::vector<ventrel::answers::Answer> orders_marked(const std::string& marker) {
  std::vector<ventrel::answers::Answer> found;
  const auto bucket = ventrel::nats::open_bucket(client(), "orders");
  if (!bucket) return found;
  const auto keys = ventrel::nats::list_keys(*bucket);
  EXPECT_TRUE(keys);
  for (const auto& key : keys.value_or(std::vector<std::string>{})) {
    const auto value = ventrel::nats::get_value(*bucket, key);
    if (!value || !*value) continue;
    auto answer = ventrel::answers::decode_answer(**value);
    if (answer && answer->responses.value("note", "") == marker) found.push_back(*answer);
  }
  return found;
}

class SubmissionFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new HostServer(
        {"--path", (ventrel::testing::source_dir() / "examples" / "site" / "questions").string(),
         "--nats", NatsServer::shared().url()});
    members_ = session(R"(["members"])");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static std::string session(const std::string& groups) {
    static int counter = 0;
    const std::string id = "faults-" + std::to_string(++counter) + "-0123456789abcdef";
    const auto bucket = ventrel::nats::open_bucket(client(), "ventrel_sessions");
    EXPECT_TRUE(bucket) << bucket.error().message;
    EXPECT_TRUE(ventrel::nats::put_value(
        *bucket, id,
        R"({"user":{"sub":"s","username":"u","display_name":"U","groups":)" + groups + "}}"));
    return "ventrel_session=" + id;
  }

  static HttpResponse post(const std::string& path, ventrel::form::Pairs form,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Cookie", members_);
    headers.emplace_back("Sec-Fetch-Site", "same-origin");  // as the site's own pages send
    return ventrel::testing::http_request(server_->port(), "POST", path,
                                          ventrel::form::serialize(form), headers);
  }

  static ventrel::form::Pairs order(const std::string& note) {
    return {
        {"question_id", "/orders/kit"},
        {"alternative", "Place the order"},
        {"responses_json", R"({"kit":"v2","email":"ann@example.org","note":")" + note + R"("})"}};
  }

  static HostServer* server_;
  static std::string members_;
};

HostServer* SubmissionFaults::server_ = nullptr;
std::string SubmissionFaults::members_;

TEST_F(SubmissionFaults,
       ASubmissionWhoseHistoryIsRefusedLeavesNothingAndItsKeyedRepeatCompletesIt) {
  // The order's first event is larger than this; the announcement and the chain node are not
  // kept in EVENTS.
  const std::string marker = "refused-history-" + std::string(400, 'x');
  limit_messages("EVENTS", 300);
  const auto refused = post("/api/submit_answer", order(marker), {{"Idempotency-Key", "k-1"}});
  limit_messages("EVENTS", -1);
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_TRUE(refused.body.starts_with("ServerError|failed to store answer in orders: "))
      << refused.body;
  EXPECT_TRUE(orders_marked(marker).empty());

  // The repeat, by header or by form field alike, completes that attempt once.
  const auto completed = post("/api/submit_answer", order(marker), {{"Idempotency-Key", "k-1"}});
  ASSERT_EQ(completed.status, 200) << completed.body;
  auto by_field = order(marker);
  by_field.emplace_back("idempotency_key", "k-1");
  const auto repeated = post("/api/submit_answer", by_field);
  EXPECT_EQ(repeated.status, 200);
  EXPECT_EQ(repeated.body, completed.body);
  const auto stored = orders_marked(marker);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.front().state, "open");
  const auto hash = ventrel::json::parse(completed.body).value()["chain_hash"].get<std::string>();
  EXPECT_EQ(stored.front().id, hash);
  const auto history = ventrel::events::store::load_events(client(), "orders", hash);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->size(), 1u);
  // Every host finds the attempt, its time and its hash in the store.
  const auto attempts = ventrel::nats::open_bucket(client(), "ventrel_idempotency");
  ASSERT_TRUE(attempts) << attempts.error().message;
  int answered = 0;
  for (const auto& key : ventrel::nats::list_keys(*attempts).value_or(std::vector<std::string>{}))
    if (const auto value = ventrel::nats::get_value(*attempts, key); value && *value)
      answered += **value == R"({"submitted_ms":)" + std::to_string(stored.front().submitted_ms) +
                                 R"(,"done":true,"chain_hash":")" + hash + R"("})";
  EXPECT_EQ(answered, 1);

  // Another submission under the same key (a form corrected after a failure) is its own.
  const auto other =
      post("/api/submit_answer", order(marker + "-corrected"), {{"Idempotency-Key", "k-1"}});
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_NE(other.body, completed.body);
  EXPECT_EQ(orders_marked(marker + "-corrected").size(), 1u);
}

TEST_F(SubmissionFaults, ARecordLeftBehindByAFailedMoveIsBroughtUpWithoutAnotherMove) {
  const std::string marker = "behind-" + std::to_string(::getpid());
  const auto placed = post("/api/submit_answer", order(marker));
  ASSERT_EQ(placed.status, 200) << placed.body;
  const auto id = ventrel::json::parse(placed.body).value()["chain_hash"].get<std::string>();
  const auto bucket = ventrel::nats::open_bucket(client(), "orders");
  ASSERT_TRUE(bucket);
  const auto before = ventrel::nats::get_value(*bucket, id);
  ASSERT_TRUE(before && *before);

  // The moved record (its state, time and mover filled in) no longer fits; its event does.
  limit_messages("KV_orders", static_cast<std::int32_t>((*before)->size() + 2));
  const auto cancelled = post("/api/self_transition_answer", {{"question_id", "/orders/kit"},
                                                              {"alternative", "Place the order"},
                                                              {"item_id", id},
                                                              {"email", "ann@example.org"}});
  EXPECT_EQ(cancelled.status, 500) << cancelled.body;
  const auto history = ventrel::events::store::load_events(client(), "orders", id);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ(history->back().event_type, "cancelled");
  limit_messages("KV_orders", -1);

  std::optional<ventrel::answers::Answer> now;
  for (const auto start = Clock::now(); Clock::now() - start < 30s;) {
    const auto value = ventrel::nats::get_value(*bucket, id);
    if (value && *value)
      if (auto decoded = ventrel::answers::decode_answer(**value)) now = std::move(*decoded);
    if (now && now->state == "cancelled") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(now);
  EXPECT_EQ(now->state, "cancelled");
  EXPECT_EQ(now->decided_by, "ann@example.org");
  EXPECT_EQ(now->decided_ms, history->back().occurred_at_ms);
}

// Failed self transitions are counted in the store per client address and per answer, so
// that every host refuses alike once either has failed too often; refusals are 429 with
// Retry-After, move nothing and are counted in the metrics; a count ends a window after its
// latest failure.
TEST_F(SubmissionFaults, GuessedSelfTransitionsAreCutOffPerAnswerAndPerClient) {
  const auto counts = ventrel::nats::open_or_create_bucket(client(), "ventrel_attempts");
  ASSERT_TRUE(counts) << counts.error().message;
  // This process's other hosts fail from the same address.
  const auto client_key = "client." + sha256_hex("127.0.0.1");
  ASSERT_TRUE(ventrel::nats::delete_key(*counts, client_key));

  const std::vector<std::string> limits{
      "--path",
      (ventrel::testing::source_dir() / "examples" / "site" / "questions").string(),
      "--nats",
      NatsServer::shared().url(),
      "--attempts-per-answer",
      "3",
      "--attempts-per-client",
      "6"};
  const HostServer first(limits);
  const HostServer second(limits);
  const auto cancel = [](const HostServer& host, const std::string& id, const std::string& email) {
    return ventrel::testing::http_request(
        host.port(), "POST", "/api/self_transition_answer",
        ventrel::form::serialize({{"question_id", "/orders/kit"},
                                  {"alternative", "Place the order"},
                                  {"item_id", id},
                                  {"email", email}}));
  };
  const auto place = [&] {
    const auto placed = post("/api/submit_answer", order("attempts"));
    EXPECT_EQ(placed.status, 200) << placed.body;
    return ventrel::json::parse(placed.body).value()["chain_hash"].get<std::string>();
  };
  const auto refused = [](const HttpResponse& response, const std::string& name) {
    EXPECT_EQ(response.status, 429) << name << ": " << response.body;
    EXPECT_EQ(response.body, "ServerError|too many attempts, try again later") << name;
    const auto wait = std::stoi(response.header("retry-after").value_or("0"));
    EXPECT_GT(wait, 0) << name;
    EXPECT_LE(wait, 900) << name;
  };

  // Per answer: three wrong addresses through either host, then even the right one waits.
  const auto guessed = place();
  for (const auto* host : {&first, &second, &first}) {
    const auto wrong = cancel(*host, guessed, "mallory@example.org");
    EXPECT_EQ(wrong.status, 500);
    EXPECT_EQ(wrong.body, "ServerError|not found");
  }
  refused(cancel(second, guessed, "ann@example.org"), "answer");

  // Per client: three ids that name nothing bring this address to six failures; then a
  // fresh answer with its right address waits too.
  for (int n = 0; n < 3; ++n)
    EXPECT_EQ(cancel(first, std::string(64, static_cast<char>('a' + n)), "x@example.org").status,
              500);
  const auto fresh = place();
  refused(cancel(first, fresh, "ann@example.org"), "client");

  const auto bucket = ventrel::nats::open_bucket(client(), "orders");
  ASSERT_TRUE(bucket);
  for (const auto& id : {guessed, fresh}) {
    const auto value = ventrel::nats::get_value(*bucket, id);
    EXPECT_TRUE(value && *value) << id;
    if (!value || !*value) continue;
    const auto answer = ventrel::answers::decode_answer(**value);
    EXPECT_TRUE(answer) << **value;
    if (answer) {
      EXPECT_EQ(answer->state, "open") << id;
    }
  }
  const auto metrics = ventrel::testing::http_request(first.port(), "GET", "/metrics");
  EXPECT_NE(metrics.body.find("ventrel_attempts_refused_total 1"), std::string::npos)
      << metrics.body;

  // A host whose window is a second lets the answerer through once it has passed.
  auto brief = limits;
  brief.insert(brief.end(), {"--attempts-window", "1s"});
  const HostServer third(brief);
  HttpResponse through;
  for (const auto start = Clock::now(); Clock::now() - start < 20s;) {
    through = cancel(third, fresh, "ann@example.org");
    if (through.status != 429) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(through.status, 200) << through.body;
  ASSERT_TRUE(ventrel::nats::delete_key(*counts, client_key));
}

}  // namespace
