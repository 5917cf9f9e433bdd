#include "host/startup.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <utility>
#include <vector>

#include "support/loopback.hpp"
#include "support/nats_server.hpp"
#include "support/paths.hpp"
#include "ventrel/support/parallel.hpp"

namespace {

using ventrel::testing::NatsServer;

std::optional<std::string> no_environment(const char*) { return std::nullopt; }

host::Options options(std::vector<std::string> args) {
  const auto questions = ventrel::testing::source_dir() / "examples" / "site" / "questions";
  args.insert(args.begin(), {"--path", questions.string()});
  const std::vector<std::string_view> views(args.begin(), args.end());
  auto parsed = host::parse_options(views, no_environment);
  return std::get<host::Options>(parsed);
}

ventrel::Result<std::unique_ptr<host::Host>> open(const host::Options& options) {
  auto checked = ventrel::content::load_checked(options.content, options.load);
  if (!checked)
    return std::unexpected(ventrel::Error{ventrel::content::report_line(checked.error())});
  return host::Host::open(options, std::move(*checked));
}

// The listener's settings come from the options, the defaults filled in; the connection
// cap never exceeds what the open-file limit leaves; and /readyz answers ready at once,
// since the first check of NATS ran before the listener is started. A host built after
// another was closed is alive and ready: what its connection reports is its own.
TEST(Startup, PartsFollowTheOptionsAndAreReadyBeforeListening) {
  const auto parsed = options({"--nats", NatsServer::shared().url(), "--listen", "127.0.0.1:0",
                               "--workers", "6", "--max-connections", "1000000"});
  for (const int round : {1, 2}) {
    auto built = open(parsed);
    ASSERT_TRUE(built) << built.error().message;
    const auto& config = (*built)->config();
    EXPECT_EQ(config.host, "127.0.0.1");
    EXPECT_EQ(config.port, 0);
    EXPECT_EQ(config.workers, 6u);
    EXPECT_EQ(config.io_threads, ventrel::parallel::cores());
    if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      EXPECT_LT(config.max_connections, limit.rlim_cur);
    }
    for (const auto& [path, body] : {std::pair{"/livez", "ok"}, std::pair{"/readyz", "ready"}}) {
      const auto dispatch = (*built)->handlers().route({"GET", path, {}, ""});
      ASSERT_TRUE(dispatch.now) << path;
      EXPECT_EQ(dispatch.now->status, 200) << path << " in round " << round;
      EXPECT_EQ(dispatch.now->body, body) << path << " in round " << round;
    }
  }
}

// Without NATS the host does not start: it gives up once the start wait has passed.
TEST(Startup, GivesUpWhenNatsDoesNotAnswerWithinTheStartWait) {
  const int port = ventrel::testing::free_loopback_ports(1).front();
  const auto parsed = options({"--nats", "nats://127.0.0.1:" + std::to_string(port),
                               "--nats-start-wait-ms", "1", "--nats-timeout-ms", "200"});
  const auto built = open(parsed);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, "cannot connect to NATS");
}

}  // namespace
