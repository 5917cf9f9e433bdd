#include "host/options.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string>* fake_env = nullptr;

std::optional<std::string> lookup(const char* name) {
  const auto it = fake_env->find(name);
  if (it == fake_env->end()) return std::nullopt;
  return it->second;
}

std::variant<host::Options, host::ShowHelp, host::UsageError> parse(
    std::vector<std::string_view> args, std::map<std::string, std::string> env = {}) {
  fake_env = &env;
  args.insert(args.begin(), {"--path", "q"});
  auto parsed = host::parse_options(args, lookup);
  fake_env = nullptr;
  return parsed;
}

TEST(Options, DurationsAreAWholeNumberAndAUnit) {
  const std::pair<std::string_view, std::optional<std::chrono::seconds>> cases[] = {
      {"90s", 90s},
      {"30m", 30min},
      {"12h", 12h},
      {"14d", 14 * 24h},
      {"1s", 1s},
      {"3650d", 3650 * 24h},
      {"3651d", std::nullopt},
      {"0s", std::nullopt},
      {"-5m", std::nullopt},
      {"14", std::nullopt},
      {"d", std::nullopt},
      {"1.5h", std::nullopt},
      {"14 d", std::nullopt},
      {"14w", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999s", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(host::parse_duration(text), expected) << text;
}

TEST(Options, SessionLifetimeDefaultsToTwoWeeksAndFallsBackToTheEnvironment) {
  EXPECT_EQ(std::get<host::Options>(parse({})).session_ttl, 14 * 24h);
  EXPECT_EQ(std::get<host::Options>(parse({}, {{"VENTREL_SESSION_TTL", "90s"}})).session_ttl, 90s);
  EXPECT_EQ(
      std::get<host::Options>(parse({"--session-ttl", "12h"}, {{"VENTREL_SESSION_TTL", "90s"}}))
          .session_ttl,
      12h);
  const auto bad = parse({"--session-ttl", "forever"});
  ASSERT_TRUE(std::holds_alternative<host::UsageError>(bad));
  EXPECT_EQ(std::get<host::UsageError>(bad).message,
            "invalid --session-ttl forever: expected a duration like 14d");
}

TEST(Options, ReplicasAreOneByDefaultAndAtMostFive) {
  EXPECT_EQ(std::get<host::Options>(parse({})).replicas, 1);
  EXPECT_EQ(std::get<host::Options>(parse({}, {{"VENTREL_REPLICAS", "3"}})).replicas, 3);
  EXPECT_EQ(
      std::get<host::Options>(parse({"--replicas", "5"}, {{"VENTREL_REPLICAS", "3"}})).replicas, 5);
  for (const auto* bad : {"0", "6", "three"}) {
    const auto parsed = parse({"--replicas", bad});
    ASSERT_TRUE(std::holds_alternative<host::UsageError>(parsed)) << bad;
    EXPECT_EQ(std::get<host::UsageError>(parsed).message,
              std::string("invalid --replicas ") + bad + ": expected a number from 1 to 5");
  }
}

TEST(Options, TheItemLimitOfOneTransitionCallDefaultsToAThousand) {
  EXPECT_EQ(std::get<host::Options>(parse({})).max_transition_items, 1000u);
  EXPECT_EQ(std::get<host::Options>(parse({}, {{"VENTREL_MAX_TRANSITION_ITEMS", "50"}}))
                .max_transition_items,
            50u);
  EXPECT_EQ(std::get<host::Options>(parse({"--max-transition-items", "7"})).max_transition_items,
            7u);
  for (const std::string_view bad : {"0", "-1", "many", "1000001"}) {
    const auto parsed = parse({"--max-transition-items", bad});
    ASSERT_TRUE(std::holds_alternative<host::UsageError>(parsed)) << bad;
    EXPECT_EQ(std::get<host::UsageError>(parsed).message,
              "invalid --max-transition-items " + std::string(bad) +
                  ": expected a number from 1 to 1000000");
  }
}

TEST(Options, ContentLoadingSettingsComeFromFlagsOrTheEnvironment) {
  const auto defaults = std::get<host::Options>(parse({})).load;
  EXPECT_EQ(defaults.max_file_bytes, std::size_t{16} << 20);
  EXPECT_EQ(defaults.threads, 0u);
  EXPECT_EQ(defaults.fetches, 8u);
  const auto given =
      std::get<host::Options>(parse({"--max-file-bytes", "4096", "--fetches", "2"},
                                    {{"VENTREL_LOAD_THREADS", "3"}, {"VENTREL_FETCHES", "5"}}))
          .load;
  EXPECT_EQ(given.max_file_bytes, 4096u);
  EXPECT_EQ(given.threads, 3u);
  EXPECT_EQ(given.fetches, 2u);  // the flag wins over the environment
  const struct {
    std::string_view option, value, message;
  } bad[] = {
      {"--max-file-bytes", "0",
       "invalid --max-file-bytes 0: expected a number from 1 to 1099511627776"},
      {"--load-threads", "1025", "invalid --load-threads 1025: expected a number from 1 to 1024"},
      {"--fetches", "eight", "invalid --fetches eight: expected a number from 1 to 1024"},
  };
  for (const auto& c : bad) {
    const auto parsed = parse({c.option, c.value});
    ASSERT_TRUE(std::holds_alternative<host::UsageError>(parsed)) << c.option;
    EXPECT_EQ(std::get<host::UsageError>(parsed).message, c.message);
  }
}

TEST(Options, FetchListingAndNatsPoolSettingsComeFromFlagsOrTheEnvironment) {
  const auto defaults = std::get<host::Options>(parse({}));
  EXPECT_FALSE(defaults.fetch_concurrency);  // then half of the workers
  EXPECT_FALSE(defaults.fetch_queue_limit);  // then a quarter of them
  EXPECT_EQ(defaults.list.max_entries, 100'000u);
  EXPECT_EQ(defaults.list.max_bytes, std::size_t{32} << 20);
  EXPECT_EQ(defaults.nats_connections, 8u);
  const auto given = std::get<host::Options>(
      parse({"--fetch-concurrency", "3", "--max-list-entries", "10", "--nats-connections", "2"},
            {{"VENTREL_FETCH_QUEUE_LIMIT", "5"},
             {"VENTREL_MAX_LIST_BYTES", "1000"},
             {"VENTREL_NATS_CONNECTIONS", "6"}}));
  EXPECT_EQ(given.fetch_concurrency, 3u);
  EXPECT_EQ(given.fetch_queue_limit, 5u);
  EXPECT_EQ(given.list.max_entries, 10u);
  EXPECT_EQ(given.list.max_bytes, 1000u);
  EXPECT_EQ(given.nats_connections, 2u);  // the flag wins over the environment
  const struct {
    std::string_view option, value, message;
  } bad[] = {
      {"--fetch-concurrency", "0",
       "invalid --fetch-concurrency 0: expected a number from 1 to 4096"},
      {"--fetch-queue-limit", "x",
       "invalid --fetch-queue-limit x: expected a number from 1 to 1000000"},
      {"--max-list-entries", "-1",
       "invalid --max-list-entries -1: expected a number from 1 to 100000000"},
      {"--nats-connections", "65", "invalid --nats-connections 65: expected a number from 1 to 64"},
  };
  for (const auto& c : bad) {
    const auto parsed = parse({c.option, c.value});
    ASSERT_TRUE(std::holds_alternative<host::UsageError>(parsed)) << c.option;
    EXPECT_EQ(std::get<host::UsageError>(parsed).message, c.message) << c.option;
  }
}

}  // namespace
