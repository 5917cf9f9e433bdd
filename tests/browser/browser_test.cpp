// Drives the front end in the system's Chromium through puppeteer-core (installed with
// `npm ci` from the committed lockfile into the build tree; no browser is downloaded):
// ventrel-server serves the small site beside this file against a real nats-server, and
// flows.mjs walks it as a visitor, with scripts on and off, checking accessibility with
// axe-core and taking the screenshots the README shows.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "support/host_server.hpp"
#include "support/nats_server.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "ventrel/nats/key_value.hpp"

namespace {

namespace fs = std::filesystem;
using ventrel::testing::HostServer;
using ventrel::testing::NatsServer;

constexpr const char* kChromium = "/usr/bin/chromium";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// node_modules for the driver, installed once per lockfile into the build tree.
fs::path driver_modules() {
  const auto source = ventrel::testing::source_dir() / "tests" / "browser";
  const auto dir = ventrel::testing::binary_dir() / "browser";
  fs::create_directories(dir);
  const auto lock = read_file(source / "package-lock.json");
  const bool current = fs::exists(dir / "node_modules" / "puppeteer-core") &&
                       read_file(dir / "package-lock.json") == lock;
  if (!current) {
    fs::copy_file(source / "package.json", dir / "package.json",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(source / "package-lock.json", dir / "package-lock.json",
                  fs::copy_options::overwrite_existing);
    const auto installed =
        ventrel::testing::run({"/usr/bin/env", "PUPPETEER_SKIP_DOWNLOAD=1", "npm", "ci",
                               "--no-audit", "--no-fund", "--loglevel=error"},
                              dir);
    EXPECT_EQ(installed.status, 0) << installed.out << installed.err;
  }
  return dir / "node_modules";
}

std::string seed_session(const ventrel::nats::Bucket& bucket, const std::string& id,
                         const std::string& user) {
  EXPECT_TRUE(ventrel::nats::put_value(bucket, id, R"({"user":)" + user + "}"));
  return id;
}

TEST(Browser, VisitorFlowsInChromium) {
  ASSERT_TRUE(fs::exists(kChromium)) << "the chromium package is missing (./dev deps)";
  const auto modules = driver_modules();
  ASSERT_TRUE(fs::exists(modules / "puppeteer-core")) << "npm ci did not install the driver";

  const auto& client = NatsServer::shared().client();
  // Made before the host starts, so the seeded session outlives the browser's start-up
  // whatever lifetime the host gives new session buckets.
  auto sessions = ventrel::nats::open_bucket(client, "ventrel_sessions");
  if (!sessions) sessions = ventrel::nats::create_bucket(client, "ventrel_sessions");
  ASSERT_TRUE(sessions) << sessions.error().message;

  const auto site = ventrel::testing::source_dir() / "tests" / "browser" / "site";
  HostServer host({"--path", (site / "questions").string(), "--nats", NatsServer::shared().url()});
  const auto staff = seed_session(
      *sessions, "browsertest-staff-0123456789abcdefghijklmnop",
      R"({"sub":"s-1","username":"sam","display_name":"Sam Staff","groups":["staff"]})");

  // The choices of the help form's "area" field.
  auto areas = ventrel::nats::open_bucket(client, "areas");
  if (!areas) areas = ventrel::nats::create_bucket(client, "areas");
  ASSERT_TRUE(areas) << areas.error().message;
  ASSERT_TRUE(ventrel::nats::put_value(*areas, "electronics",
                                       R"({"id":"electronics","label":"Electronics"})"));
  ASSERT_TRUE(ventrel::nats::put_value(*areas, "wood", R"({"id":"wood","label":"Woodwork"})"));

  const auto screenshots = ventrel::testing::binary_dir() / "screenshots";
  fs::create_directories(screenshots);
  const auto result = ventrel::testing::run({
      "/usr/bin/env",
      "BASE_URL=http://127.0.0.1:" + std::to_string(host.port()),
      "CHROMIUM=" + std::string(kChromium),
      "NODE_MODULES=" + modules.string(),
      "SCREENSHOTS=" + screenshots.string(),
      "STAFF_SESSION=" + staff,
      "node",
      (ventrel::testing::source_dir() / "tests" / "browser" / "flows.mjs").string(),
  });
  std::cout << result.out;
  EXPECT_EQ(result.status, 0) << result.out << result.err << "\nhost log:\n" << host.log();
}

}  // namespace
