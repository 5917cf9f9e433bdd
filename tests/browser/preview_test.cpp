// Live preview in the system's Chromium (puppeteer-core from the committed lockfile):
// ventrel-server --watch serves a copy of the site beside this file, and preview.mjs saves
// a page's document while the page is open, printing how soon the change is visible.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "support/host_server.hpp"
#include "support/nats_server.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;

TEST(Browser, LivePreviewShowsASavedChange) {
  constexpr const char* kChromium = "/usr/bin/chromium";
  ASSERT_TRUE(fs::exists(kChromium)) << "the chromium package is missing (./dev deps)";
  const auto modules = ventrel::testing::binary_dir() / "browser" / "node_modules";
  ASSERT_TRUE(fs::exists(modules / "puppeteer-core")) << "npm ci did not install the driver";

  const auto site = fs::temp_directory_path() / ventrel::testing::unique_name("ventrel-preview");
  fs::remove_all(site);
  fs::copy(ventrel::testing::source_dir() / "tests" / "browser" / "site", site,
           fs::copy_options::recursive);
  ventrel::testing::HostServer host({"--path", (site / "questions").string(), "--nats",
                                     ventrel::testing::NatsServer::shared().url(), "--watch"});
  ASSERT_TRUE(host.wait_for_log("watching the content for changes")) << host.log();
  const auto result = ventrel::testing::run({
      "/usr/bin/env",
      "BASE_URL=http://127.0.0.1:" + std::to_string(host.port()),
      "CHROMIUM=" + std::string(kChromium),
      "NODE_MODULES=" + modules.string(),
      "PAGE_FILE=" + (site / "questions" / "thanks.yaml").string(),
      "node",
      (ventrel::testing::source_dir() / "tests" / "browser" / "preview.mjs").string(),
  });
  std::cout << result.out;
  EXPECT_EQ(result.status, 0) << result.out << result.err << "\nhost log:\n" << host.log();
  fs::remove_all(site);
}

}  // namespace
