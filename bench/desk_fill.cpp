// Fills an answer bucket for bench/desk_bench.sh: desk_fill NATS_URL BUCKET COUNT puts COUNT
// stored answers (a third of them already confirmed) and a signed-in staff member's session,
// and prints the session's cookie.

#include <cstdio>
#include <string>

#include "ventrel/answers/answer.hpp"
#include "ventrel/nats/key_value.hpp"
#include "ventrel/support/json.hpp"

// Writes the answers first and the session last, and prints the cookie only once each put has
// succeeded, so a line on standard output means the data is in place. A failed connection, bucket
// or put ends the run with 1 and a message on standard error; answers already put stay there.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: desk_fill NATS_URL BUCKET COUNT\n");
    return 2;
  }
  auto client = ventrel::nats::connect(argv[1]);
  if (!client) return std::fprintf(stderr, "%s\n", client.error().message.c_str()), 1;
  auto bucket = ventrel::nats::create_bucket(*client, argv[2]);
  if (!bucket) return std::fprintf(stderr, "%s\n", bucket.error().message.c_str()), 1;
  const int count = std::stoi(argv[3]);
  for (int i = 0; i < count; ++i) {
    // Room for 64 hex digits and the terminating null: i = 255 gives 62 zeros and "ff". Ids depend
    // on i alone, so each run yields the same keys.
    char id[65];
    std::snprintf(id, sizeof id, "%064x", i);
    ventrel::json::Value responses{{"name", "Person " + std::to_string(i)},
                                   {"email", "person" + std::to_string(i) + "@example.org"},
                                   {"kit", "Starter kit 2.1 (soldering)"},
                                   {"note", "Please ring the bell twice."}};
    // Indexes 0, 3, 6 and so on: a COUNT of 10 gives 4 confirmed and 6 open.
    const bool confirmed = i % 3 == 0;
    // Times step by one minute per index. Widening i first matters: in a 32-bit int the product
    // would overflow from i = 35,792.
    const ventrel::answers::Answer answer{
        id,
        "/orders/kit",
        "Order",
        std::move(responses),
        confirmed ? "confirmed" : "open",
        std::int64_t{1'790'000'000'000} + std::int64_t{i} * 60'000,
        confirmed ? std::optional<std::int64_t>(std::int64_t{1'790'000'000'000}) : std::nullopt,
        confirmed ? std::optional<std::string>("sam") : std::nullopt};
    if (auto put = ventrel::nats::put_value(*bucket, id, ventrel::answers::encode(answer)); !put)
      return std::fprintf(stderr, "%s\n", put.error().message.c_str()), 1;
  }
  auto sessions = ventrel::nats::open_or_create_bucket(*client, "ventrel_sessions");
  if (!sessions) return std::fprintf(stderr, "%s\n", sessions.error().message.c_str()), 1;
  const std::string session = "desk-bench-session-0123456789abcdef0123456789";
  // The key must equal the value printed in the cookie below.
  if (auto put = ventrel::nats::put_value(
          *sessions, session,
          R"({"user":{"sub":"s-sam","username":"sam","display_name":"Sam","groups":["staff"]}})");
      !put)
    return std::fprintf(stderr, "%s\n", put.error().message.c_str()), 1;
  std::printf("ventrel_session=%s\n", session.c_str());
  return 0;
}
