// Drives the front end in the system's Chromium through puppeteer-core (installed with
// `npm ci` from the committed lockfile into the build tree; no browser is downloaded).
// ventrel-server serves the small site beside this file against a real nats-server and signs
// in at the real OpenID Connect provider, and flows.mjs walks it as visitors do, with
// scripts on and off, checking accessibility with axe-core. Then the bundled example site is
// served as `./dev demo` serves it (its lists seeded from examples/site/lists.json, the
// provider with the demo accounts), and example.mjs walks every page of it as each role, on
// a desktop and a phone, scripts on and off, taking the screenshots the README shows.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "support/host_server.hpp"
#include "support/nats_server.hpp"
#include "support/oidc_provider.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "ventrel/nats/key_value.hpp"

namespace {

namespace fs = std::filesystem;
using ventrel::testing::HostServer;
using ventrel::testing::NatsServer;

constexpr const char* kChromium = "/usr/bin/chromium";

// ventrel-server on a free port serving `questions` against the shared nats-server and
// signing in at an OpenID Connect provider of its own (with the demo accounts, or the tests'
// one account). The provider's client secret is in the environment while this lives.
struct SignedInSite {
  SignedInSite(const fs::path& questions, bool demo_accounts)
      : port(ventrel::testing::free_port()),
        base("http://127.0.0.1:" + std::to_string(port)),
        provider(base + "/auth/callback", demo_accounts),
        secret(
            setenv("VENTREL_OIDC_CLIENT_SECRET", ventrel::testing::OidcProvider::kClientSecret, 1)),
        host({"--path", questions.string(), "--nats", NatsServer::shared().url(), "--listen",
              "127.0.0.1:" + std::to_string(port), "--public-url", base, "--oidc-issuer",
              provider.issuer(), "--oidc-client-id", ventrel::testing::OidcProvider::kClientId,
              "--oidc-scopes", "openid profile email groups"}) {}
  ~SignedInSite() { unsetenv("VENTREL_OIDC_CLIENT_SECRET"); }
  SignedInSite(const SignedInSite&) = delete;
  SignedInSite& operator=(const SignedInSite&) = delete;

  int port;
  std::string base;
  ventrel::testing::OidcProvider provider;
  int secret;
  HostServer host;
};

// What the browser script printed and its status, with the logs of what served it.
void run_walk(const std::string& script, const std::string& base, const HostServer& host,
              const ventrel::testing::OidcProvider& provider) {
  const auto modules = ventrel::testing::binary_dir() / "browser" / "node_modules";
  const auto screenshots = ventrel::testing::binary_dir() / "screenshots";
  fs::create_directories(screenshots);
  // The script ends itself after 270 s; this limit only catches a script that hangs.
  const auto result = ventrel::testing::run(
      {
          "/usr/bin/env",
          "BASE_URL=" + base,
          "CHROMIUM=" + std::string(kChromium),
          "NODE_MODULES=" + modules.string(),
          "SCREENSHOTS=" + screenshots.string(),
          "node",
          (ventrel::testing::source_dir() / "tests" / "browser" / script).string(),
      },
      {}, std::chrono::seconds(290));
  std::cout << result.out;
  EXPECT_EQ(result.status, 0) << result.out << result.err << "\nhost log:\n"
                              << host.log() << "\nprovider log:\n"
                              << provider.log();
}

TEST(Browser, VisitorFlowsInChromium) {
  ASSERT_TRUE(fs::exists(kChromium)) << "the chromium package is missing (./dev deps)";
  const auto modules = ventrel::testing::binary_dir() / "browser" / "node_modules";
  ASSERT_TRUE(fs::exists(modules / "puppeteer-core")) << "npm ci did not install the driver";

  const SignedInSite site(
      ventrel::testing::source_dir() / "tests" / "browser" / "site" / "questions", false);
  ASSERT_TRUE(site.host.wait_for_log("sign-in provider discovered")) << site.host.log();

  const auto& client = NatsServer::shared().client();
  // The choices of the help form's "area" field.
  auto areas = ventrel::nats::open_bucket(client, "areas");
  if (!areas) areas = ventrel::nats::create_bucket(client, "areas");
  ASSERT_TRUE(areas) << areas.error().message;
  ASSERT_TRUE(ventrel::nats::put_value(*areas, "electronics",
                                       R"({"id":"electronics","label":"Electronics"})"));
  ASSERT_TRUE(ventrel::nats::put_value(*areas, "wood", R"({"id":"wood","label":"Woodwork"})"));

  run_walk("flows.mjs", site.base, site.host, site.provider);
}

TEST(Browser, ExampleSiteAsTheDemoServesIt) {
  ASSERT_TRUE(fs::exists(kChromium)) << "the chromium package is missing (./dev deps)";
  const auto modules = ventrel::testing::binary_dir() / "browser" / "node_modules";
  ASSERT_TRUE(fs::exists(modules / "puppeteer-core")) << "npm ci did not install the driver";

  const auto example = ventrel::testing::source_dir() / "examples" / "site";
  const auto seeded =
      ventrel::testing::run({(ventrel::testing::binary_dir() / "seed_buckets").string(),
                             NatsServer::shared().url(), (example / "lists.json").string()});
  ASSERT_EQ(seeded.status, 0) << seeded.out << seeded.err;
  const SignedInSite site(example / "questions", /*demo_accounts=*/true);
  ASSERT_TRUE(site.host.wait_for_log("sign-in provider discovered")) << site.host.log();
  run_walk("example.mjs", site.base, site.host, site.provider);
}

}  // namespace
