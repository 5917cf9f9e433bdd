// ventrel-server --watch: live preview of a local content directory.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "support/host_server.hpp"
#include "support/nats_server.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using ventrel::testing::HostServer;
using ventrel::testing::http_request;
using ventrel::testing::NatsServer;

// A copy of the example site, removed afterwards.
struct SiteCopy {
  // A fresh name for each object, so that tests running side by side do not share a directory.
  fs::path dir = fs::temp_directory_path() / ventrel::testing::unique_name("ventrel-host-watch");
  SiteCopy() {
    fs::remove_all(dir);
    fs::copy(ventrel::testing::source_dir() / "examples" / "site", dir,
             fs::copy_options::recursive);
  }
  ~SiteCopy() { fs::remove_all(dir); }
  // Not copyable, because the destructor of a copy would delete the directory that the original
  // still uses.
  SiteCopy(const SiteCopy&) = delete;
  SiteCopy& operator=(const SiteCopy&) = delete;
  // Replaces the whole file at a path relative to the copy. The stream is closed before the
  // function returns, and binary mode keeps the line ends as given.
  void write(const std::string& rel, const std::string& text) const {
    std::ofstream(dir / rel, std::ios::binary) << text;
  }
};

// Polls until `condition` holds, for at most 20 s.
bool eventually(const std::function<bool()>& condition) {
  // The steady clock is not affected by changes to the system time, so the limit holds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // Tested before the first pause, so a condition that already holds costs no waiting.
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(HostWatch, ReloadsOnChangeShowsAFailedReloadOnEveryPageAndNamesTheVersion) {
  // Declared before the server and therefore destroyed after it, so the directory exists for as
  // long as the server watches it.
  SiteCopy site;
  HostServer server({"--path", (site.dir / "questions").string(), "--nats",
                     NatsServer::shared().url(), "--watch"});
  // A file written before the watch is in place might go unnoticed, so the first change waits for
  // this line.
  ASSERT_TRUE(server.wait_for_log("watching the content for changes")) << server.log();
  const auto version = [&] { return http_request(server.port(), "GET", "/_preview").body; };
  const auto page = [&](const std::string& path) {
    return http_request(server.port(), "GET", path).body;
  };
  const auto title = [&] { return http_request(server.port(), "POST", "/api/get_site").body; };
  // Left open before the closing bracket, so the section may carry further attributes.
  const std::string banner = "<section class=\"preview-failure\" role=\"alert\"";

  const auto first = http_request(server.port(), "GET", "/_preview");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"version":1})");
  EXPECT_EQ(first.header("Cache-Control"), "no-store");
  // The page carries the same number that /_preview answers, so a viewer can tell when its page is
  // out of date.
  EXPECT_NE(page("/").find("<meta name=\"ventrel-preview\" content=\"1\">"), std::string::npos);
  EXPECT_EQ(page("/").find(banner), std::string::npos);

  site.write("site.yaml", "title: Renamed\n");
  // Waits for any other version rather than for 2, since the number of reloads that one write sets
  // off is not laid down here.
  ASSERT_TRUE(eventually([&] { return version() != R"({"version":1})"; })) << server.log();
  EXPECT_TRUE(title().starts_with(R"({"title":"Renamed")")) << title();
  const std::string after_good = version();

  // A failed reload keeps the content and is shown, escaped, on every page.
  site.write("questions/about.yaml", "name: [<broken>\n");
  // A failed reload moves the version too; otherwise an open page would not learn that there is an
  // error to show.
  ASSERT_TRUE(eventually([&] { return version() != after_good; })) << server.log();
  EXPECT_TRUE(title().starts_with(R"({"title":"Renamed")")) << title();
  // The list covers an intact page, the page whose file is broken, and an address that has no
  // page.
  for (const std::string path : {"/", "/about", "/no/such/page"}) {
    SCOPED_TRACE(path);
    const auto html = page(path);
    EXPECT_NE(html.find(banner), std::string::npos) << html;
    // The quotation marks of the parser's message arrive as &#39;, so it is shown as text and not
    // read as markup.
    EXPECT_NE(html.find("<pre>Error: parsing about.yaml: did not find expected &#39;,&#39; or "
                        "&#39;]&#39;"),
              std::string::npos)
        << html;
    EXPECT_EQ(html.find("<broken>"), std::string::npos);
  }

  // Mended, the failure is gone from the pages.
  const std::string after_failure = version();
  site.write("questions/about.yaml", "name: About us again\n");
  ASSERT_TRUE(eventually([&] { return version() != after_failure; })) << server.log();
  EXPECT_EQ(page("/").find(banner), std::string::npos);
  EXPECT_NE(page("/about").find("About us again"), std::string::npos);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
}

// Without --watch there is no preview route and no preview tag in the pages; with a repository as
// the source, the option is turned down at start.
TEST(HostWatch, OffByDefaultAndOnlyForALocalDirectory) {
  SiteCopy site;
  HostServer server(
      {"--path", (site.dir / "questions").string(), "--nats", NatsServer::shared().url()});
  const auto preview = http_request(server.port(), "GET", "/_preview");
  EXPECT_EQ(preview.status, 404);
  EXPECT_EQ(http_request(server.port(), "GET", "/").body.find("ventrel-preview"),
            std::string::npos);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);

  const auto repo = ventrel::testing::run(
      {ventrel::testing::host_path().string(), "--repo", "http://127.0.0.1:1/o/r", "--watch"});
  // Status 2 marks a wrong combination of options, as distinct from the 1 that the host gives for
  // invalid content.
  EXPECT_EQ(repo.status, 2);
  EXPECT_TRUE(repo.err.starts_with("--watch needs --path: only a local directory can be watched\n"))
      << repo.err;
}

}  // namespace
