#include "host/options.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace std::chrono_literals;

// Set only while parse runs. lookup is a plain function with no captured state, so the map reaches
// it through here; it points at parse's own parameter and must be cleared before that dies.
std::map<std::string, std::string>* fake_env = nullptr;

std::optional<std::string> lookup(const char* name) {
  const auto it = fake_env->find(name);
  if (it == fake_env->end()) return std::nullopt;
  return it->second;
}

host::ParsedOptions parse(std::vector<std::string_view> args,
                          std::map<std::string, std::string> env = {}) {
  fake_env = &env;
  args.insert(args.begin(), {"--path", "q"});
  auto parsed = host::parse_options(args, lookup);
  fake_env = nullptr;
  return parsed;
}

// The bounds are inclusive: 1s and 3650d pass, 0s and 3651d do not. The twenty-digit number does
// not fit in 64 bits and has to come back as nullopt rather than wrapped to some smaller value.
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
  // With both sources given, the flag's 12h beats the environment's 90s.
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
    const bool refused = std::holds_alternative<host::UsageError>(parsed);
    EXPECT_TRUE(refused) << bad;
    if (!refused) continue;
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
    const bool refused = std::holds_alternative<host::UsageError>(parsed);
    EXPECT_TRUE(refused) << bad;
    if (!refused) continue;
    EXPECT_EQ(std::get<host::UsageError>(parsed).message,
              "invalid --max-transition-items " + std::string(bad) +
                  ": expected a number from 1 to 1000000");
  }
}

TEST(Options, TheResponseSizeBoundDefaultsTo64KiB) {
  EXPECT_EQ(std::get<host::Options>(parse({})).max_response_bytes, 65536u);
  EXPECT_EQ(std::get<host::Options>(parse({}, {{"VENTREL_MAX_RESPONSE_BYTES", "500"}}))
                .max_response_bytes,
            500u);
  EXPECT_EQ(std::get<host::Options>(parse({"--max-response-bytes", "9"})).max_response_bytes, 9u);
  for (const std::string_view bad : {"0", "-1", "lots", "1073741825"}) {
    const auto parsed = parse({"--max-response-bytes", bad});
    const bool refused = std::holds_alternative<host::UsageError>(parsed);
    EXPECT_TRUE(refused) << bad;
    if (!refused) continue;
    EXPECT_EQ(std::get<host::UsageError>(parsed).message,
              "invalid --max-response-bytes " + std::string(bad) +
                  ": expected a number from 1 to 1073741824");
  }
}

TEST(Options, SelfTransitionAttemptLimitsComeFromFlagsOrTheEnvironment) {
  const auto defaults = std::get<host::Options>(parse({})).attempts;
  EXPECT_EQ(defaults.per_client, 20u);
  EXPECT_EQ(defaults.per_answer, 10u);
  EXPECT_EQ(defaults.window, std::chrono::minutes(15));
  const auto given =
      std::get<host::Options>(parse({"--attempts-per-answer", "4", "--attempts-window", "2h"},
                                    {{"VENTREL_ATTEMPTS_PER_CLIENT", "50"}}))
          .attempts;
  EXPECT_EQ(given.per_client, 50u);
  EXPECT_EQ(given.per_answer, 4u);
  EXPECT_EQ(given.window, std::chrono::hours(2));
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--attempts-per-client", "0"},
       "invalid --attempts-per-client 0: expected a number from 1 to 1000000"},
      {{"--attempts-per-answer", "x"},
       "invalid --attempts-per-answer x: expected a number from 1 to 1000000"},
      {{"--attempts-window", "15"}, "invalid --attempts-window 15: expected a duration like 15m"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.args);
    EXPECT_TRUE(std::holds_alternative<host::UsageError>(parsed)) << c.message;
    if (!std::holds_alternative<host::UsageError>(parsed)) continue;
    EXPECT_EQ(std::get<host::UsageError>(parsed).message, c.message);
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
    EXPECT_TRUE(std::holds_alternative<host::UsageError>(parsed)) << c.option;
    if (!std::holds_alternative<host::UsageError>(parsed)) continue;
    EXPECT_EQ(std::get<host::UsageError>(parsed).message, c.message);
  }
}

// Configuration files by path, for the tests below.
std::map<std::string, std::string>* fake_files = nullptr;

std::expected<std::string, std::string> read_fake(const std::string& path) {
  const auto it = fake_files->find(path);
  if (it == fake_files->end()) return std::unexpected("cannot open the configuration file " + path);
  return it->second;
}

host::ParsedOptions parse_with_file(std::vector<std::string_view> args, std::string file,
                                    std::map<std::string, std::string> env = {}) {
  std::map<std::string, std::string> files{{"/etc/v.conf", std::move(file)}};
  fake_env = &env;
  fake_files = &files;
  auto parsed = host::parse_options(args, lookup, read_fake);
  fake_env = nullptr;
  fake_files = nullptr;
  return parsed;
}

TEST(Options, TheCommandLineWinsOverTheEnvironmentWhichWinsOverTheFile) {
  const std::string file =
      "# comments and blank lines are fine\n"
      "path: /srv/questions\n\n"
      "grace-ms: 2000\n"
      "workers: 4\n"
      "nats:\n  - nats://n1:4222\n  - nats://n2:4222\n"
      "access-log: true\n"
      "session-ttl: 12h\n";
  const auto only_file =
      std::get<host::Options>(parse_with_file({"--config", "/etc/v.conf"}, file));
  EXPECT_EQ(std::get<ventrel::content::Directory>(only_file.content).questions, "/srv/questions");
  EXPECT_EQ(only_file.grace_ms, 2000u);
  EXPECT_EQ(only_file.workers, 4u);
  EXPECT_EQ(only_file.nats_url, "nats://n1:4222,nats://n2:4222");
  EXPECT_TRUE(only_file.access_log);
  EXPECT_EQ(only_file.session_ttl, 12h);
  EXPECT_EQ(only_file.queue_limit, 1024u);  // the default where the file says nothing

  const auto layered = std::get<host::Options>(parse_with_file(
      {"--workers", "9"}, file,
      {{"VENTREL_CONFIG", "/etc/v.conf"}, {"VENTREL_GRACE_MS", "3000"}, {"VENTREL_WORKERS", "5"}}));
  EXPECT_EQ(layered.grace_ms, 3000u);  // environment over file
  EXPECT_EQ(layered.workers, 9u);      // command line over environment
  EXPECT_EQ(layered.session_ttl, 12h);
}

TEST(Options, AFileIsRefusedWithItsLineAndTheKeyItNames) {
  const struct {
    std::string_view name, file, message;
  } cases[] = {
      {"unknown key", "path: q\ngrace_ms: 10\n", "/etc/v.conf:2: unknown key grace_ms"},
      {"a value out of range", "path: q\n\nworkers: 0\n",
       "/etc/v.conf:3: workers: invalid --workers 0: expected a number from 1 to 4096"},
      {"not a number", "path: q\nreplicas: three\n",
       "/etc/v.conf:2: replicas: invalid --replicas three: expected a number from 1 to 5"},
      {"a bad duration", "path: q\nsession-ttl: forever\n",
       "/etc/v.conf:2: session-ttl: invalid --session-ttl forever: expected a duration like 14d"},
      {"a bad address", "path: q\nlisten: nowhere\n",
       "/etc/v.conf:2: listen: invalid --listen address nowhere: expected HOST:PORT"},
      {"a repeated key", "path: q\nworkers: 2\nworkers: 3\n",
       "/etc/v.conf:3: duplicate key workers"},
      {"a secret in the file", "path: q\noidc-client-secret: hunter2\n",
       "/etc/v.conf:2: oidc-client-secret is not accepted here: put the secret in a file "
       "readable only by the server and name it with oidc-client-secret-file"},
      {"a nested value", "path: q\nworkers:\n  count: 2\n",
       "/etc/v.conf:3: workers: expected a value or a list of values"},
      {"not a mapping", "- path\n", "/etc/v.conf:1: expected a mapping of option names to values"},
      {"the config key itself", "config: /etc/other.conf\n", "/etc/v.conf:1: unknown key config"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_with_file({"--config", "/etc/v.conf"}, std::string(c.file));
    const auto* error = std::get_if<host::UsageError>(&parsed);
    EXPECT_TRUE(error != nullptr) << c.name;
    if (error) {
      EXPECT_EQ(error->message, c.message) << c.name;
      EXPECT_EQ(error->message.find("hunter2"), std::string::npos) << c.name;
    }
  }
  // A value the environment or the command line overrides is never read from the file.
  EXPECT_TRUE(std::holds_alternative<host::Options>(
      parse_with_file({"--config", "/etc/v.conf", "--workers", "3"}, "path: q\nworkers: 0\n")));
  const auto missing = parse_with_file({"--config", "/etc/absent.conf"}, "");
  ASSERT_TRUE(std::holds_alternative<host::UsageError>(missing));
  EXPECT_EQ(std::get<host::UsageError>(missing).message,
            "cannot open the configuration file /etc/absent.conf");
  EXPECT_TRUE(std::holds_alternative<host::Options>(
      parse_with_file({"--config", "/etc/v.conf", "--path", "q"}, "# nothing set here\n")));
}

TEST(Options, PrintedSettingsNameEveryOptionReadBackAsTheyWereAndHideSecrets) {
  const auto options = std::get<host::Options>(
      parse_with_file({"--config", "/etc/v.conf", "--print-config"},
                      "path: \"/srv/my questions: #1\"\n"
                      "nats: nats://ann:s3cret@n1:4222,nats://t0ken@n2:4222\n"
                      "public-url: https://qa.example.org\n"
                      "oidc-issuer: https://id.example.org\n"
                      "oidc-client-id: ventrel\n"
                      "session-ttl: 90m\n",
                      {{"VENTREL_OIDC_CLIENT_SECRET", "hunter2"}}));
  EXPECT_TRUE(options.print_config);
  const auto printed = host::print_config(options);
  for (const auto secret : {"s3cret", "t0ken", "hunter2"})
    EXPECT_EQ(printed.find(secret), std::string::npos) << secret;
  EXPECT_NE(printed.find("nats: nats://ann:(redacted)@n1:4222,nats://(redacted)@n2:4222\n"),
            std::string::npos);
  for (const auto option : host::option_names()) {
    const auto name = std::string(option.substr(2));
    EXPECT_TRUE(printed.starts_with(name + ": ") ||
                printed.find("\n" + name + ": ") != std::string::npos ||
                printed.find("\n# " + name + ": ") != std::string::npos)
        << name << " is not printed";
  }
  // What is printed is a configuration file that gives the same settings.
  const auto again = std::get<host::Options>(parse_with_file(
      {"--config", "/etc/v.conf"}, printed, {{"VENTREL_OIDC_CLIENT_SECRET", "hunter2"}}));
  EXPECT_EQ(std::get<ventrel::content::Directory>(again.content).questions,
            "/srv/my questions: #1");
  EXPECT_EQ(again.session_ttl, 90min);
  EXPECT_EQ(host::print_config(again), printed);
}

TEST(Options, NatsCredentialsAndTlsAreFilesFromFlagsOrTheEnvironment) {
  const auto none = std::get<host::Options>(parse({})).nats_security;
  EXPECT_TRUE(none.creds.empty() && none.nkey_seed.empty() && none.user_password.empty());
  EXPECT_FALSE(none.tls());
  const auto given = std::get<host::Options>(parse({"--nats-user-password-file", "/run/pw",
                                                    "--nats-tls-ca", "/etc/ca.pem"},
                                                   {{"VENTREL_NATS_TLS_CERT", "/etc/c.pem"},
                                                    {"VENTREL_NATS_TLS_KEY", "/etc/c.key"},
                                                    {"VENTREL_NATS_TLS_CA", "/etc/other.pem"}}))
                         .nats_security;
  EXPECT_EQ(given.user_password, "/run/pw");
  EXPECT_EQ(given.tls_ca, "/etc/ca.pem");  // the flag wins over the environment
  EXPECT_EQ(given.tls_cert, "/etc/c.pem");
  EXPECT_EQ(given.tls_key, "/etc/c.key");
  EXPECT_EQ(std::get<host::Options>(parse({}, {{"VENTREL_NATS_CREDS", "/run/h.creds"}}))
                .nats_security.creds,
            "/run/h.creds");
  EXPECT_EQ(
      std::get<host::Options>(parse({"--nats-nkey-seed", "/run/h.nk"})).nats_security.nkey_seed,
      "/run/h.nk");
  const struct {
    std::vector<std::string_view> args;
    std::string_view message;
  } bad[] = {
      {{"--nats-creds", "a", "--nats-nkey-seed", "b"},
       "--nats-creds, --nats-nkey-seed and --nats-user-password-file exclude each other: give "
       "one"},
      {{"--nats-nkey-seed", "a", "--nats-user-password-file", "b"},
       "--nats-creds, --nats-nkey-seed and --nats-user-password-file exclude each other: give "
       "one"},
      {{"--nats-tls-cert", "c.pem"}, "--nats-tls-cert and --nats-tls-key go together"},
      {{"--nats-tls-key", "c.key"}, "--nats-tls-cert and --nats-tls-key go together"},
  };
  for (const auto& c : bad) {
    const auto parsed = parse(c.args);
    EXPECT_TRUE(std::holds_alternative<host::UsageError>(parsed)) << c.message;
    if (!std::holds_alternative<host::UsageError>(parsed)) continue;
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
    EXPECT_TRUE(std::holds_alternative<host::UsageError>(parsed)) << c.arg;
    if (!std::holds_alternative<host::UsageError>(parsed)) continue;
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
    const bool refused = std::holds_alternative<host::UsageError>(parsed);
    EXPECT_TRUE(refused) << bad;
    if (!refused) continue;
    EXPECT_TRUE(
        std::get<host::UsageError>(parsed).message.starts_with("invalid --trusted-proxy address "))
        << bad;
  }
}

TEST(Options, FetchListingAndNatsPoolSettingsComeFromFlagsOrTheEnvironment) {
  const auto defaults = std::get<host::Options>(parse({}));
  EXPECT_FALSE(defaults.fetch_concurrency);  // then half of the workers
  EXPECT_FALSE(defaults.fetch_queue_limit);  // then a quarter of them
  EXPECT_EQ(defaults.list.max_entries, 100'000u);
  EXPECT_EQ(defaults.list.max_bytes, std::size_t{32} << 20);
  EXPECT_EQ(defaults.list.max_views, 16u);
  EXPECT_EQ(defaults.nats_connections, 8u);
  const auto given = std::get<host::Options>(
      parse({"--fetch-concurrency", "3", "--max-list-entries", "10", "--nats-connections", "2"},
            {{"VENTREL_FETCH_QUEUE_LIMIT", "5"},
             {"VENTREL_LIST_VIEWS", "3"},
             {"VENTREL_MAX_LIST_BYTES", "1000"},
             {"VENTREL_NATS_CONNECTIONS", "6"}}));
  EXPECT_EQ(given.fetch_concurrency, 3u);
  EXPECT_EQ(given.fetch_queue_limit, 5u);
  EXPECT_EQ(given.list.max_entries, 10u);
  EXPECT_EQ(given.list.max_bytes, 1000u);
  EXPECT_EQ(given.list.max_views, 3u);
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
      {"--list-views", "0", "invalid --list-views 0: expected a number from 1 to 4096"},
  };
  for (const auto& c : bad) {
    const auto parsed = parse({c.option, c.value});
    EXPECT_TRUE(std::holds_alternative<host::UsageError>(parsed)) << c.option;
    if (!std::holds_alternative<host::UsageError>(parsed)) continue;
    EXPECT_EQ(std::get<host::UsageError>(parsed).message, c.message) << c.option;
  }
}

}  // namespace
