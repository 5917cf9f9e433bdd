// The staff desk through the running host: its pages, filters and counts over a bucket of
// stored answers, and moves of picked rows posted as plain forms.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/host_server.hpp"
#include "support/nats_server.hpp"
#include "ventrel/answers/answer.hpp"
#include "ventrel/nats/key_value.hpp"
#include "ventrel/support/json.hpp"
#include "ventrel/url/form.hpp"

namespace {

namespace fs = std::filesystem;
using ventrel::answers::Answer;
using ventrel::testing::HostServer;
using ventrel::testing::HttpResponse;
using ventrel::testing::NatsServer;

// Goes through the shared server's client. The host is started with that same server's url, so
// what a test writes here is what the desk shows, and what the desk changes is what a test reads
// back.
ventrel::nats::Bucket bucket(const std::string& name) {
  auto opened = ventrel::nats::open_or_create_bucket(NatsServer::shared().client(), name);
  EXPECT_TRUE(opened) << opened.error().message;
  return *opened;
}

// Zero-padded to 64 hex digits, so 10 ends in "0a" after 62 zeros and ids sort in the order of n.
// The buffer's 65th byte holds the terminating NUL.
std::string hex_id(int n) {
  char buffer[65];
  std::snprintf(buffer, sizeof buffer, "%064x", n);
  return buffer;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The bucket, site, host and session are set up once and shared by the whole suite. Moves made by
// one test stay in the bucket: the paging test expects no shipped answers and the moving test
// leaves one, so paging has to run first, as declared.
class Desk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bucket_ = ventrel::testing::unique_name("desk_orders");
    site_ = fs::temp_directory_path() / ("ventrel-desk-" + std::to_string(getpid()));
    fs::remove_all(site_);
    fs::create_directories(site_ / "questions");
    // The names Desk, Orders and Open orders come back in post(), so both places have to change
    // together. The transitions form a single chain, which is why an open answer cannot go
    // straight to shipped. The temporary stream closes at the end of the statement, so the file is
    // complete before the host starts.
    std::ofstream(site_ / "questions" / "desk.yaml") << R"(name: Desk
alternatives:
  - name: Orders
    features:
      - name: Open orders
        resource:
          source: {kind: kv, bucket: )" + bucket_ + R"(}
          requires_group: staff
          transitions:
            - {from: open, to: confirmed, label: Confirm}
            - {from: confirmed, to: shipped, label: Mark shipped}
)";
    // 120 open answers, the answer n submitted n minutes in.
    const auto b = bucket(bucket_);
    for (int n = 0; n < 120; ++n) {
      const Answer answer{hex_id(n), "/orders/kit",
                          "Order",   ventrel::json::Value{{"name", "Person " + std::to_string(n)}},
                          "open",    std::int64_t{1'700'000'000'000} + n * 60'000,
                          {},        {}};
      ASSERT_TRUE(ventrel::nats::put_value(b, answer.id, ventrel::answers::encode(answer)));
    }
    // Started last of the shared parts, once the page is on disk and the answers are stored.
    server_ = new HostServer(
        {"--path", (site_ / "questions").string(), "--nats", NatsServer::shared().url()});
    // The session is stored under the very id that the cookie carries. Its group matches the
    // page's requires_group, and its username is what state_of() later finds as the decider.
    const std::string id = ventrel::testing::unique_name("desk-session-0123456789abcdef");
    ASSERT_TRUE(ventrel::nats::put_value(
        bucket("ventrel_sessions"), id,
        R"({"user":{"sub":"s-sam","username":"sam","display_name":"Sam","groups":["staff"]}})"));
    staff_ = "ventrel_session=" + id;
  }
  static void TearDownTestSuite() {
    // The host goes before the directory it was started on. If setup stopped early the pointer is
    // still null and the delete does nothing.
    delete server_;
    server_ = nullptr;
    fs::remove_all(site_);
  }

  static HttpResponse get(const std::string& target) {
    return ventrel::testing::http_request(server_->port(), "GET", target, "", {{"Cookie", staff_}});
  }

  // A plain form post from the desk's page at `from`, as a browser without scripts sends it.
  static HttpResponse post(const ventrel::form::Pairs& form, const std::string& from) {
    // The fixed fields tell the host which desk is meant. The test's pairs are appended, so a
    // repeated "item" stays as several entries, one for each picked row.
    ventrel::form::Pairs all{
        {"question_id", "/desk"}, {"alternative", "Orders"}, {"feature_name", "Open orders"}};
    all.insert(all.end(), form.begin(), form.end());
    return ventrel::testing::http_request(
        server_->port(), "POST", "/form/desk", ventrel::form::serialize(all),
        {{"Cookie", staff_},
         {"Sec-Fetch-Site", "same-origin"},
         {"Accept", "text/html"},
         {"Content-Type", "application/x-www-form-urlencoded"},
         {"Referer", "http://127.0.0.1:" + std::to_string(server_->port()) + from}});
  }

  // Reads the bucket directly instead of trusting the page. The result is the state and the
  // decider, as in "confirmed sam", with "-" when nobody has decided, as in "open -".
  static std::string state_of(int n) {
    const auto value = ventrel::nats::get_value(bucket(bucket_), hex_id(n));
    if (!value || !*value) return "missing";
    const auto answer = ventrel::answers::decode_answer(**value);
    return answer ? answer->state + " " + answer->decided_by.value_or("-") : "undecodable";
  }

  static inline std::string bucket_;
  static inline fs::path site_;
  static inline HostServer* server_ = nullptr;
  static inline std::string staff_;
};

TEST_F(Desk, PagesFiltersAndCountsOnTheServer) {
  // A page holds 50 rows, so page 3 of 120 starts at 101 and has 20 left. The search for "person
  // 11" ignores case and matches parts of names: Person 11 and Person 110 to 119 make 11.
  const struct {
    const char* target;
    std::size_t rows;
    const char* shows;
  } cases[] = {
      {"/desk", 50, "Showing 1–50 of 120"},
      {"/desk?desk=open-orders&page=3", 20, "Showing 101–120 of 120"},
      {"/desk?desk=open-orders&q=person%2011", 11, "Showing 1–11 of 11"},
      {"/desk?desk=open-orders&state=shipped", 0, "No answers match."},
  };
  for (const auto& c : cases) {
    const auto page = get(c.target);
    EXPECT_EQ(page.status, 200) << c.target;
    // Only answer rows carry an id starting with "r-", so other table rows do not disturb the
    // count.
    EXPECT_EQ(count(page.body, "<tr id=\"r-"), c.rows) << c.target;
    EXPECT_NE(page.body.find(c.shows), std::string::npos) << c.target;
  }
}

TEST_F(Desk, MovesPickedRowsTogetherAndComesBackToTheSamePlace) {
  const std::string from = "/desk?desk=open-orders&page=2&q=person";
  const auto base = "http://127.0.0.1:" + std::to_string(server_->port());

  // Two picked rows moved by the shared control; a row's own button moves that row alone.
  auto moved =
      post({{"item", hex_id(3)}, {"item", hex_id(4)}, {"to", "confirmed"}, {"bulk", "1"}}, from);
  EXPECT_EQ(moved.status, 302);
  // The way back is the Referer with the number of moved rows appended, so page and search text
  // survive the round trip.
  EXPECT_EQ(moved.header("location").value_or(""), base + from + "&moved=2");
  EXPECT_EQ(state_of(3), "confirmed sam");
  EXPECT_EQ(state_of(4), "confirmed sam");
  // Row 6 is ticked, but the button's "one" value names row 5 and wins. The Referer already
  // carries moved=2, and the expected address shows it replaced by moved=1, not added a second
  // time.
  moved = post({{"item", hex_id(6)}, {"one", "confirmed " + hex_id(5)}}, from + "&moved=2");
  EXPECT_EQ(moved.header("location").value_or(""), base + from + "&moved=1");
  EXPECT_EQ(state_of(5), "confirmed sam");
  EXPECT_EQ(state_of(6), "open -");

  // Nothing picked: nothing is called, and the desk says what to do.
  moved = post({{"to", "confirmed"}, {"bulk", "1"}}, from);
  EXPECT_EQ(moved.header("location").value_or(""), base + from + "&moved=0");

  // A move the state does not offer is refused for that item; the others still move.
  moved = post({{"item", hex_id(3)}, {"item", hex_id(7)}, {"to", "shipped"}, {"bulk", "1"}}, from);
  // Row 3 was confirmed above and can ship, while row 7 is still open and cannot. The redirect
  // carries the refusal although the other move has been stored.
  const auto location = moved.header("location").value_or("");
  EXPECT_NE(location.find("__err="), std::string::npos) << location;
  EXPECT_EQ(state_of(3), "shipped sam");
  EXPECT_EQ(state_of(7), "open -");

  // Rows 4 and 5 are left as confirmed, since row 3 has moved on to shipped. The shipped count
  // still reads 1 under the confirmed filter, so the counts are not limited to the rows being
  // shown.
  const auto page = get("/desk?desk=open-orders&state=confirmed");
  EXPECT_NE(page.body.find("Showing 1–2 of 2"), std::string::npos);
  EXPECT_NE(page.body.find(">Confirmed <span class=\"count\">2</span>"), std::string::npos);
  EXPECT_NE(page.body.find(">Shipped <span class=\"count\">1</span>"), std::string::npos);
}

}  // namespace
