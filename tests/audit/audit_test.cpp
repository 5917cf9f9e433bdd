// The store audit against a real nats-server seeded with every kind of disagreement between
// answers, event histories and chain nodes: what it reports, what a repair mends, and the
// command's lines and exit statuses.

#include "ventrel/audit/audit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/nats_cluster.hpp"
#include "support/nats_server.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "ventrel/aggregates/schema.hpp"
#include "ventrel/answers/answer.hpp"
#include "ventrel/chain/node.hpp"
#include "ventrel/events/store/store.hpp"
#include "ventrel/nats/key_value.hpp"
#include "ventrel/nats/leadership.hpp"
#include "ventrel/nats/stream.hpp"
#include "ventrel/support/json.hpp"
#include "ventrel/support/time.hpp"

namespace {

using ventrel::audit::Kind;
using ventrel::testing::NatsServer;

// A fixed time in milliseconds, far older than any settle window used here, so records stamped
// with it count as finished. The small offsets added to it below make each decision time distinct
// and exactly comparable.
constexpr std::int64_t kLongAgo = 1'700'000'000'000;

// One server serves several tests in this program, so whatever a test writes stays visible to the
// others. That is why buckets, pages or ids get unique names.
const ventrel::nats::Client& client() { return NatsServer::shared().client(); }

// Builds the state machine by parsing YAML, as a configured one would be. The event `placed` leads
// to the state `open`, while `confirmed` and `cancelled` name both an event and its state. An open
// order may move to either, a confirmed one only to cancelled, and a cancelled one nowhere. Throws
// when the text does not parse.
ventrel::aggregates::AggregateSchema orders_schema(const std::string& bucket) {
  auto schemas = ventrel::aggregates::parse_aggregates_yaml(
      "aggregates:\n"
      "  - bucket: " +
      bucket +
      "\n"
      "    initial: open\n"
      "    states:\n"
      "      open: {event: placed}\n"
      "      confirmed: {event: confirmed}\n"
      "      cancelled: {event: cancelled}\n"
      "    transitions:\n"
      "      open: [confirmed, cancelled]\n"
      "      confirmed: [cancelled]\n");
  if (!schemas) throw std::runtime_error(schemas.error().message);
  return schemas->at(bucket);
}

// Writes what a submission or a move writes, one part at a time, so that each case can leave
// parts out.
struct Seeder {
  // Names the key-value bucket of the answers and is also passed as the bucket of their events, so
  // both sides of a record share it.
  std::string bucket;
  // The page's path. It is stored in each answer, and a chain node must carry the same path for
  // the audit to expect an answer in the bucket.
  std::string question;

  // Stores the answer under its id, replacing an earlier one. Without the last two arguments it is
  // an undecided answer. Nothing ties the state to the events, so a case can make them disagree.
  void answer(const std::string& id, const std::string& state, std::int64_t at,
              std::optional<std::int64_t> decided_ms = std::nullopt,
              std::optional<std::string> decided_by = std::nullopt) const {
    put(bucket, id,
        ventrel::answers::encode({id, question, "Place the order",
                                  ventrel::json::Value{{"email", "a@example.org"}}, state, at,
                                  decided_ms, std::move(decided_by)}));
  }
  // Appends one event to the history of `id`. An empty `by` gives the payload of a submission, the
  // form's fields. Otherwise it is the payload of a move, whose `by` is what a repair later copies
  // into the answer's `decided_by`.
  void event(const std::string& id, const std::string& type, std::int64_t at,
             const std::string& by = {}) const {
    const auto payload = by.empty() ? ventrel::json::Value{{"email", "a@example.org"}}
                                    : ventrel::json::Value{{"by", by}, {"item", id}, {"to", type}};
    const auto ack =
        ventrel::events::store::append_event(client(), std::nullopt, bucket, id, type, payload, at);
    if (!ack) throw std::runtime_error(ack.error().message);
  }
  // Nodes of all pages share one bucket and are keyed by the answer's id. The page in the value is
  // what links a node to the bucket that should hold its answer.
  void node(const std::string& id, const std::string& of, std::int64_t at) const {
    put(std::string(ventrel::chain::kBucket), id, ventrel::chain::encode({of, at}));
  }
  // Takes raw text, so a case can also store something that is no valid answer. The bucket is
  // created on first use. A failure throws, which ends the test during seeding instead of letting
  // it audit half a store.
  static void put(const std::string& name, const std::string& key, const std::string& value) {
    const auto opened = ventrel::nats::open_or_create_bucket(client(), name);
    if (!opened) throw std::runtime_error(opened.error().message);
    if (const auto s = ventrel::nats::put_value(*opened, key, value); !s)
      throw std::runtime_error(s.error().message);
  }
};

// Reads an answer back from the server, so the checks see what a repair really wrote and not what
// the report claims. A missing bucket, a missing key and undecodable text each throw.
ventrel::answers::Answer stored(const std::string& bucket, const std::string& id) {
  const auto opened = ventrel::nats::open_bucket(client(), bucket);
  if (!opened) throw std::runtime_error(opened.error().message);
  const auto value = ventrel::nats::get_value(*opened, id);
  // The result has two layers: the outer one fails when the read fails, the inner one is empty
  // when the key does not exist. Both must be tested before the double dereference below.
  if (!value || !*value) throw std::runtime_error("no answer " + id);
  auto answer = ventrel::answers::decode_answer(**value);
  if (!answer) throw std::runtime_error(answer.error().message);
  return std::move(*answer);
}

// A set makes the comparison independent of the order of findings. It would also swallow a finding
// reported twice, which is why the test compares the number of unrepaired findings as well.
std::set<std::pair<std::string, std::string>> kinds_and_ids(const ventrel::audit::Report& report) {
  std::set<std::pair<std::string, std::string>> found;
  for (const auto& finding : report.findings)
    found.emplace(std::string(ventrel::audit::kind_name(finding.kind)), finding.id);
  return found;
}

// Seeds the store once and audits it three times: reporting only, repairing, then reporting again.
// The order matters, because the first pass must leave the records as they were for the second to
// find the same disagreements.
TEST(Audit, ReportsEachKindOfDisagreementAndRepairsRecordsBehindTheirHistory) {
  // Unique names keep other tests' records out of the exact counts below, since the layout lists
  // only these two buckets and pages.
  const Seeder orders{ventrel::testing::unique_name("orders"),
                      ventrel::testing::unique_name("/orders")};
  const Seeder notes{ventrel::testing::unique_name("notes"),
                     ventrel::testing::unique_name("/notes")};
  // The layout tells the audit what to expect. The orders bucket has a state machine and so needs
  // event histories; the notes bucket has none. The second map says which buckets record the
  // answers of a page.
  ventrel::audit::Layout layout;
  layout.buckets.emplace(orders.bucket, orders_schema(orders.bucket));
  layout.buckets.emplace(notes.bucket, std::nullopt);
  layout.recording_questions.emplace(orders.question, std::vector{orders.bucket});
  layout.recording_questions.emplace(notes.question, std::vector{notes.bucket});
  // Read once and handed to every audit as its clock, so the recent record stays zero milliseconds
  // old however long the test runs.
  const auto now = ventrel::time::now_ms();

  // Whole records: nothing to report.
  orders.node("clean", orders.question, kLongAgo);
  orders.answer("clean", "open", kLongAgo);
  orders.event("clean", "placed", kLongAgo);
  orders.node("moved", orders.question, kLongAgo);
  // The decision's time and clerk equal those of the `confirmed` event below. Replaying the
  // history therefore gives exactly this record.
  orders.answer("moved", "confirmed", kLongAgo, kLongAgo + 5, "clerk");
  orders.event("moved", "placed", kLongAgo);
  orders.event("moved", "confirmed", kLongAgo + 5, "clerk");
  notes.node("note", notes.question, kLongAgo);
  notes.answer("note", "open", kLongAgo);  // no state machine: no events expected
  // A node of a page whose answers are not recorded stands for no answer.
  orders.node("unrecorded", ventrel::testing::unique_name("/elsewhere"), kLongAgo);

  // A submission that stopped after its answer.
  orders.node("no-event", orders.question, kLongAgo);
  // Old enough to be past the settle window, so the absent event is a finding and not merely
  // unsettled, unlike the record `recent` further down.
  orders.answer("no-event", "open", kLongAgo);
  // One that stopped after its node.
  orders.node("orphan-node", orders.question, kLongAgo);
  // A bucket without a state machine is excused from events only. Its chain nodes must still have
  // answers.
  notes.node("orphan-note", notes.question, kLongAgo);
  // Events whose answer is gone (a diverged copy of the answers' stream).
  orders.event("orphan-events", "placed", kLongAgo);
  // A move that stopped after its event, and a move whose event a diverged copy lost.
  orders.node("behind", orders.question, kLongAgo);
  // The history replays from `open` to `confirmed` at kLongAgo + 7 by clerk2, while the answer
  // still says `open`.
  orders.answer("behind", "open", kLongAgo);
  orders.event("behind", "placed", kLongAgo);
  orders.event("behind", "confirmed", kLongAgo + 7, "clerk2");
  orders.node("ahead", orders.question, kLongAgo);
  // The reverse case: the answer claims a decision for which no event exists, so the history
  // replays only to `open`.
  orders.answer("ahead", "confirmed", kLongAgo, kLongAgo + 9, "clerk3");
  orders.event("ahead", "placed", kLongAgo);
  // Neither an answer nor an event.
  Seeder::put(orders.bucket, "unreadable", "{\"id\":\"unreadable\"}");
  // Its readable events alone would put it behind them: only the unreadable one is reported.
  orders.node("bad-event", orders.question, kLongAgo);
  orders.answer("bad-event", "open", kLongAgo);
  orders.event("bad-event", "placed", kLongAgo);
  orders.event("bad-event", "confirmed", kLongAgo + 2, "clerk");
  ventrel::testing::publish_all(NatsServer::shared().url(),
                                ventrel::events::store::subject(orders.bucket, "bad-event"),
                                {"not an event"});
  // Written a moment ago: perhaps still being written.
  orders.node("recent", orders.question, now);
  orders.answer("recent", "open", now);

  // Eight findings, one for each broken record. Both `behind` and `ahead` fall under the same
  // kind, because the history is taken as right whichever side is further along.
  const std::set<std::pair<std::string, std::string>> expected{
      {"answer-without-first-event", "no-event"},   {"events-without-answer", "orphan-events"},
      {"record-behind-history", "behind"},          {"record-behind-history", "ahead"},
      {"chain-node-without-answer", "orphan-node"}, {"chain-node-without-answer", "orphan-note"},
      {"unreadable-answer", "unreadable"},          {"unreadable-event", "bad-event"},
  };
  // Runs the audit with a settle window of 10000 ms and the fixed clock. It throws on failure
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  const auto audit = [&](bool repair) {
    auto report =
        ventrel::audit::audit_store(client(), layout, {repair, 10000, [now] { return now; }});
    if (!report) throw std::runtime_error(report.error().message);
    return std::move(*report);
  };
  const auto first = audit(false);
  EXPECT_EQ(kinds_and_ids(first), expected);
  EXPECT_EQ(first.unsettled, 1u);  // the recent answer without its first event (yet)
  // Nothing is mended without the repair flag, so all eight findings remain. A duplicate that the
  // set above hides would show here.
  EXPECT_EQ(first.unrepaired(), expected.size());
  for (const auto& finding : first.findings) EXPECT_FALSE(finding.repair) << finding.id;
  // The nine are clean, moved, note, no-event, behind, ahead, unreadable, bad-event and recent. An
  // answer that cannot be decoded is counted too.
  EXPECT_EQ(first.answers, 9u);
  EXPECT_EQ(first.histories, 6u);  // clean, moved, orphan-events, behind, ahead, bad-event

  const auto repaired = audit(true);
  // A repairing audit still reports what it mended, so the findings equal those of the first pass.
  // Only their repair fields differ.
  EXPECT_EQ(kinds_and_ids(repaired), expected);
  for (const auto& finding : repaired.findings) {
    // Only a record that disagrees with a readable history can be rebuilt. For the other kinds no
    // repair is even attempted, so `repair` stays empty.
    const bool mendable = finding.kind == Kind::RecordBehindHistory;
    EXPECT_EQ(finding.repaired, mendable) << ventrel::audit::finding_line(finding);
    EXPECT_EQ(finding.repair.has_value(), mendable) << ventrel::audit::finding_line(finding);
  }
  EXPECT_EQ(repaired.unrepaired(), expected.size() - 2);

  // The state, time and clerk now come from the last event, and the submission time is kept.
  const auto behind = stored(orders.bucket, "behind");
  EXPECT_EQ(behind.state, "confirmed");
  EXPECT_EQ(behind.decided_ms, kLongAgo + 7);
  EXPECT_EQ(behind.decided_by, "clerk2");
  EXPECT_EQ(behind.submitted_ms, kLongAgo);
  // With only `placed` in its history the answer goes back to `open`. Both decision fields must be
  // cleared, or an open answer would still name who decided it.
  const auto ahead = stored(orders.bucket, "ahead");
  EXPECT_EQ(ahead.state, "open");
  EXPECT_FALSE(ahead.decided_ms);
  EXPECT_FALSE(ahead.decided_by);

  // The third pass shows that the repairs lasted and that the other six disagreements were left
  // alone.
  auto after = expected;
  after.erase({"record-behind-history", "behind"});
  after.erase({"record-behind-history", "ahead"});
  EXPECT_EQ(kinds_and_ids(audit(false)), after);
}

TEST(Audit, LinesNameTheKindTheRecordAndWhatWasDone) {
  struct Case {
    ventrel::audit::Finding finding;
    std::string line;
  };
  // The three forms of a line. Without a repair text it ends after the detail. With one, the flag
  // after it selects "repaired:" or "not repaired:", and the text gives the new state or the
  // reason.
  const Case cases[] = {
      {{Kind::AnswerWithoutFirstEvent, "orders", "ab12", R"(stored as "open", no event)"},
       R"(answer-without-first-event orders ab12: stored as "open", no event)"},
      {{Kind::RecordBehindHistory, "orders", "cd34", "d", std::string(R"(now "confirmed")"), true},
       R"(record-behind-history orders cd34: d; repaired: now "confirmed")"},
      {{Kind::RecordBehindHistory, "orders", "ef56", "d", std::string("the answer is gone"), false},
       "record-behind-history orders ef56: d; not repaired: the answer is gone"},
  };
  for (const auto& c : cases) EXPECT_EQ(ventrel::audit::finding_line(c.finding), c.line) << c.line;
}

// The command on the example site: its lines, its summary and its exit statuses.
TEST(Audit, CommandReportsRepairsAndExitsByWhatRemains) {
  const auto audit_binary = (ventrel::testing::binary_dir() / "ventrel-audit").string();
  const auto questions = (ventrel::testing::source_dir() / "examples/site/questions").string();
  // The command takes its layout from the example site, so bucket and page must be the names used
  // there. Only the id can be unique.
  const Seeder orders{"orders", "/orders/kit"};
  const auto id = ventrel::testing::unique_name("behind");
  orders.node(id, orders.question, kLongAgo);
  orders.answer(id, "open", kLongAgo);
  orders.event(id, "placed", kLongAgo);
  orders.event(id, "cancelled", kLongAgo + 3, "r@example.org");
  // Adds the options of one run to the arguments all runs share. The audits below must stay in
  // this order, since each relies on the state the previous one left.
  const auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv{audit_binary, "--path", questions, "--nats",
                                  NatsServer::shared().url()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return ventrel::testing::run(argv);
  };
  // Ends without a line break, so the same text can be matched both alone and followed by the note
  // of a repair.
  const std::string line = "record-behind-history orders " + id +
                           R"(: stored as "open", its events replay to "cancelled")";

  const auto found = run({});
  EXPECT_EQ(found.status, 1) << found.out << found.err;
  // The line break right after the detail shows that nothing was appended about a repair.
  EXPECT_NE(found.out.find(line + "\n"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find(" finding(s)\n"), std::string::npos) << found.out;

  // The status reflects what remains afterwards: the one finding is mended, so it is 0 although a
  // finding is printed.
  const auto mended = run({"--repair"});
  EXPECT_EQ(mended.status, 0) << mended.out << mended.err;
  EXPECT_NE(mended.out.find(line + R"(; repaired: now "cancelled")" + "\n"), std::string::npos)
      << mended.out;
  // The exact count holds only while no other record in the site's buckets on the shared server
  // disagrees.
  EXPECT_NE(mended.out.find(": 1 finding(s), 1 repaired\n"), std::string::npos) << mended.out;

  const auto clean = run({});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_NE(clean.out.find(": 0 finding(s)\n"), std::string::npos) << clean.out;

  // Misuse exits with 2, which a script can tell apart from 1 for remaining findings. `--repair`
  // and `--each-leader` are each accepted alone and refused only together.
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"unknown option", {"--fast"}},
           {"bad number", {"--settle-ms", "soon"}},
           {"repairs from every copy", {"--repair", "--each-leader"}}}) {
    const auto refused = run(args);
    EXPECT_EQ(refused.status, 2) << name;
    EXPECT_NE(refused.err.find("usage: ventrel-audit"), std::string::npos) << name;
  }
}

// On a cluster every node leads in turn and the copies it holds are audited: a copy that
// diverged shows what it alone holds.
TEST(Audit, EachLeaderAuditsTheCopiesOfEveryNode) {
  ventrel::testing::NatsCluster cluster(3);
  ventrel::nats::ConnectOptions options;
  // With three replicas on three nodes every node holds a copy, so each has something to audit
  // when it leads.
  options.replicas = 3;
  options.timeout = std::chrono::milliseconds(5000);
  auto cluster_client = ventrel::nats::connect(cluster.urls(), options);
  ASSERT_TRUE(cluster_client) << cluster_client.error().message;
  // A cluster just formed may not answer stream requests for a moment.
  auto made = ventrel::nats::ensure_stream(*cluster_client, ventrel::events::store::kStream,
                                           ventrel::events::store::kStreamSubjects);
  // Tries again up to 100 times with 100 ms between, about ten seconds plus the time of the calls.
  // The assertion after the loop reports the last error.
  for (int i = 0; i < 100 && !made; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    made = ventrel::nats::ensure_stream(*cluster_client, ventrel::events::store::kStream,
                                        ventrel::events::store::kStreamSubjects);
  }
  ASSERT_TRUE(made) << made.error().message;
  const auto orders = ventrel::nats::open_or_create_bucket(*cluster_client, "orders");
  ASSERT_TRUE(orders) << orders.error().message;
  ASSERT_TRUE(
      ventrel::nats::put_value(*orders, "behind",
                               ventrel::answers::encode({"behind", "/orders/kit", "Place the order",
                                                         ventrel::json::Value::object(), "open",
                                                         kLongAgo, std::nullopt, std::nullopt})));
  // The answer above stays `open` while its history goes on to `confirmed`. The disagreement is
  // replicated, so each leader has to report it.
  for (const char* type : {"placed", "confirmed"})
    ASSERT_TRUE(ventrel::events::store::append_event(*cluster_client, std::nullopt, "orders",
                                                     "behind", type, ventrel::json::Value::object(),
                                                     kLongAgo));

  const auto done =
      ventrel::testing::run({(ventrel::testing::binary_dir() / "ventrel-audit").string(), "--path",
                             (ventrel::testing::source_dir() / "examples/site/questions").string(),
                             "--nats", cluster.urls(), "--each-leader", "--settle-ms", "0"});
  EXPECT_EQ(done.status, 1) << done.out << done.err;
  // Each node's findings and summary carry its name as a prefix, so a node that was skipped fails
  // here by name.
  for (const char* node : {"n1", "n2", "n3"}) {
    const std::string label = std::string(node) + " leading: ";
    EXPECT_NE(done.out.find(label + "record-behind-history orders behind: "), std::string::npos)
        << node << "\n"
        << done.out << done.err;
    EXPECT_NE(done.out.find(label + "audited 1 answer(s), 1 event history(ies)"), std::string::npos)
        << node << "\n"
        << done.out;
  }
  // The node audited last leads the events now.
  const auto summary = done.out.rfind(" leading: audited ");
  ASSERT_NE(summary, std::string::npos) << done.out;
  // Cuts the node's name out of the last summary line: from "\nn3 leading: audited" it takes the
  // two characters "n3". On the very first line `rfind` gives npos, and the unsigned arithmetic
  // wraps to start 0 and length `summary`, which is still right.
  const auto last = done.out.substr(done.out.rfind('\n', summary) + 1,
                                    summary - done.out.rfind('\n', summary) - 1);
  // Asks the cluster itself who leads, so the printed name is checked against something other than
  // the command's own output.
  const auto peers = ventrel::nats::stream_peers(*cluster_client, "EVENTS");
  ASSERT_TRUE(peers) << peers.error().message;
  EXPECT_EQ(peers->leader, last);
}

}  // namespace
