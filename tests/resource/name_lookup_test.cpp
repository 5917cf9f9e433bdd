// The name of an https resource's host is looked up once per fetch and within the fetch's
// time limit: against a stand-in DNS server at the address the system resolver asks, inside a
// network namespace of the test's own, so nothing leaves the machine.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/nats_server.hpp"
#include "support/network_namespace.hpp"
#include "ventrel/resource/fetch.hpp"

namespace {

using namespace ventrel;
namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t count(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) n += l == line ? 1 : 0;
  return n;
}

content::ResourceSpec url_spec(std::string templ, std::optional<std::string> jq = {}) {
  content::ResourceSpec spec;
  spec.source.value = content::ResourceSource::Url{std::move(templ)};
  spec.jq = std::move(jq);
  return spec;
}

std::string outcome(const Result<json::Value>& result) {
  return result ? json::dump(*result) : result.error().message;
}

TEST(ResourceNameLookup, IsMadeOnceAndGivenUpAtTheFetchDeadline) {
  const auto name_server = ventrel::testing::system_name_server();
  if (!name_server) GTEST_SKIP() << "no IPv4 name server in /etc/resolv.conf";
  const fs::path dir = fs::temp_directory_path() / ventrel::testing::unique_name("ventrel-dns-");
  fs::create_directories(dir);
  server::AppState state{
      ventrel::testing::NatsServer::shared().client(), nullptr, nullptr, nullptr, "", "", ""};
  const auto skipped = ventrel::testing::in_network_namespace({"11.0.0.1", *name_server}, [&] {
    const ventrel::testing::HttpsStandin https(dir, {"resource.test"});
    // Answers for resource.test; silent for every other name.
    const ventrel::testing::ScriptStandin dns(
        "dns_standin.py", {*name_server, (dir / "queries.log").string(), "resource.test=11.0.0.1"});
    state.resources.fetch.extra_ca_file = https.ca_file().string();
    state.resources.fetch.timeout = std::chrono::milliseconds(4000);

    EXPECT_EQ(outcome(resource::fetch_resource_value(
                  state, url_spec("https://resource.test/x", ".path"), {})),
              R"(["/x"])");
    EXPECT_EQ(count(read_all(dir / "queries.log"), "A resource.test"), 1u)
        << read_all(dir / "queries.log");

    // The resolver would wait for its own time limits (seconds per attempt); the fetch
    // gives up at its own.
    state.resources.fetch.timeout = std::chrono::milliseconds(300);
    EXPECT_EQ(outcome(resource::fetch_resource_value(state, url_spec("https://silent.test/x"), {})),
              "resolving resource host silent.test: no answer within the fetch's time limit");
    EXPECT_GE(count(read_all(dir / "queries.log"), "A silent.test"), 1u)
        << read_all(dir / "queries.log");
  });
  fs::remove_all(dir);
  if (skipped) GTEST_SKIP() << *skipped;
}

}  // namespace
