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

TEST(Options, UsageErrorsNeverRepeatAValueGivenAfterAnEqualsSign) {
  const std::string refused =
      "--oidc-client-secret is not accepted: command lines are visible to every local user; "
      "use VENTREL_OIDC_CLIENT_SECRET or --oidc-client-secret-file";
  const struct {
    std::string_view arg, message;
  } cases[] = {
      {"--oidc-client-secret", refused},
      {"--oidc-client-secret=hunter2", refused},
      {"--nats=nats://user:hunter2@127.0.0.1:4222",
       "unknown argument: --nats=...: give the value as the next argument"},
      {"--bogus", "unknown argument: --bogus"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse({c.arg});
    ASSERT_TRUE(std::holds_alternative<host::UsageError>(parsed)) << c.arg;
    const auto& message = std::get<host::UsageError>(parsed).message;
    EXPECT_EQ(message, c.message) << c.arg;
    EXPECT_EQ(message.find("hunter2"), std::string::npos) << c.arg;
  }
}

TEST(Options, IoThreadsDefaultToOnePerCore) {
  EXPECT_EQ(std::get<host::Options>(parse({})).io_threads, 0u);  // the host asks the machine
  EXPECT_EQ(std::get<host::Options>(parse({"--io-threads", "4"})).io_threads, 4u);
  EXPECT_EQ(std::get<host::Options>(parse({}, {{"VENTREL_IO_THREADS", "2"}})).io_threads, 2u);
  const auto bad = parse({"--io-threads", "0"});
  ASSERT_TRUE(std::holds_alternative<host::UsageError>(bad));
  EXPECT_EQ(std::get<host::UsageError>(bad).message,
            "invalid --io-threads 0: expected a number from 1 to 1024");
}

TEST(Options, TrustedProxiesAreIpAddresses) {
  EXPECT_TRUE(std::get<host::Options>(parse({})).trusted_proxies.empty());
  EXPECT_EQ(
      std::get<host::Options>(parse({"--trusted-proxy", "10.0.0.1,2001:db8::1"})).trusted_proxies,
      (std::vector<std::string>{"10.0.0.1", "2001:db8::1"}));
  for (const std::string_view bad : {"10.0.0.0/8", "lb.internal", "10.0.0.1,,10.0.0.2"}) {
    const auto parsed = parse({"--trusted-proxy", bad});
    ASSERT_TRUE(std::holds_alternative<host::UsageError>(parsed)) << bad;
    EXPECT_TRUE(
        std::get<host::UsageError>(parsed).message.starts_with("invalid --trusted-proxy address "))
        << bad;
  }
}

}  // namespace
