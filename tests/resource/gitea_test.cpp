#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/gitea_standin.hpp"
#include "support/nats_server.hpp"
#include "ventrel/resource/fetch.hpp"

namespace {

using namespace ventrel;
using ventrel::testing::GiteaStandin;

// Folds success and failure into one string, so a single comparison covers both and a mismatch
// prints the actual error.
std::string outcome(const Result<json::Value>& result) {
  return result ? json::dump(*result) : result.error().message;
}

content::ResourceSpec spec(content::ResourceSource source, std::optional<std::string> jq = {}) {
  content::ResourceSpec s;
  s.source = std::move(source);
  s.jq = std::move(jq);
  return s;
}

class GiteaResources : public ::testing::Test {
 protected:
  GiteaResources() : gitea_("makers", "site") {
    gitea_.add_release("v1");
    gitea_.add_release("v2");
    gitea_.star("ada");
    state_.gitea_base_url = gitea_.base_url();
  }
  // Runs even after a failed ASSERT, so a token set by one test cannot reach the next.
  ~GiteaResources() override { unsetenv("GITEA_API_TOKEN"); }

  GiteaStandin gitea_;
  server::AppState state_{
      ventrel::testing::NatsServer::shared().client(), nullptr, nullptr, nullptr, "", "", ""};
};

using Source = content::ResourceSource;

TEST_F(GiteaResources, ListingsWithParametersAsQueryPairs) {
  ASSERT_EQ(setenv("GITEA_API_TOKEN", "s3cret", 1), 0);
  const auto repos = resource::fetch_resource_value(
      state_, spec(Source{Source::GiteaOrgRepos{"makers"}}, ".[] | .full_name"),
      {{"page", "1"}, {"limit", "10"}});
  EXPECT_EQ(outcome(repos), R"(["makers/site"])");
  // The parameters were given as page, limit but arrive as limit, page: the query follows key
  // order, not the order of the call.
  EXPECT_EQ(gitea_.requests().back(), "/api/v1/orgs/makers/repos?limit=10&page=1");
  EXPECT_EQ(gitea_.authorizations().back(), "token s3cret");

  // The filter yields one output that is itself an array, and outputs are collected in an array,
  // hence the double brackets. The repository filter above yields one string per repository, so it
  // has single ones.
  EXPECT_EQ(outcome(resource::fetch_resource_value(
                state_, spec(Source{Source::GiteaReleases{"makers", "site"}}, "[.[].tag_name]"),
                {{"q", "a b&c"}})),
            R"([["v2","v1"]])");
  // Query values are form-encoded: the space becomes "+" and "&" becomes %26, without which "c"
  // would start a second parameter.
  EXPECT_EQ(gitea_.requests().back(), "/api/v1/repos/makers/site/releases?q=a+b%26c");

  // An empty token counts as none, so no header is sent. The change takes effect between two
  // fetches, so the variable must be read per fetch and not kept from the first.
  ASSERT_EQ(setenv("GITEA_API_TOKEN", "", 1), 0);
  EXPECT_EQ(outcome(resource::fetch_resource_value(
                state_, spec(Source{Source::GiteaStarred{"ada"}}, "length"), {})),
            "[1]");
  EXPECT_EQ(gitea_.requests().back(), "/api/v1/users/ada/starred");
  EXPECT_EQ(gitea_.authorizations().back(), std::nullopt);
}

TEST_F(GiteaResources, Failures) {
  EXPECT_EQ(outcome(resource::fetch_resource_value(
                state_, spec(Source{Source::GiteaOrgRepos{"nobody"}}), {{"page", "2"}})),
            "fetching " + gitea_.base_url() +
                "/api/v1/orgs/nobody/repos?page=2: HTTP status client error (404 Not Found) for "
                "url (" +
                gitea_.base_url() + "/api/v1/orgs/nobody/repos?page=2)");
  // Status 200 with truncated JSON gets past the HTTP check, so the failure has to come from the
  // parser.
  gitea_.set_reply("/api/v1/users/bob/starred",
                   GiteaStandin::Reply(200, "[1,", "application/json"));
  EXPECT_TRUE(
      outcome(resource::fetch_resource_value(state_, spec(Source{Source::GiteaStarred{"bob"}}), {}))
          .starts_with("[json.exception.parse_error"))
      << outcome(
             resource::fetch_resource_value(state_, spec(Source{Source::GiteaStarred{"bob"}}), {}));

  state_.gitea_base_url = "not a url";
  EXPECT_EQ(outcome(resource::fetch_resource_value(
                state_, spec(Source{Source::GiteaOrgRepos{"makers"}}), {})),
            "relative URL without a base");
}

TEST_F(GiteaResources, TheTokenDoesNotFollowARedirectElsewhere) {
  GiteaStandin other("elsewhere", "x");
  gitea_.set_reply(
      "/api/v1/orgs/moved/repos",
      GiteaStandin::Reply::redirect(other.base_url() + "/api/v1/orgs/elsewhere/repos"));
  ASSERT_EQ(setenv("GITEA_API_TOKEN", "s3cret", 1), 0);
  EXPECT_EQ(outcome(resource::fetch_resource_value(
                state_, spec(Source{Source::GiteaOrgRepos{"moved"}}, ".[0].name"), {})),
            R"(["x"])");
  EXPECT_EQ(gitea_.authorizations().back(), "token s3cret");
  EXPECT_EQ(other.authorizations().back(), std::nullopt);
}

TEST_F(GiteaResources, LimitsOfTimeAndSize) {
  state_.resources.fetch.max_body_bytes = 64;
  // The body is 1 + 100 + 1 = 102 bytes of valid JSON, so only the 64-byte limit can reject it.
  gitea_.set_reply("/api/v1/orgs/big/repos",
                   GiteaStandin::Reply(200, "[" + std::string(100, ' ') + "]"));
  EXPECT_EQ(
      outcome(
          resource::fetch_resource_value(state_, spec(Source{Source::GiteaOrgRepos{"big"}}), {})),
      "fetching " + gitea_.base_url() + "/api/v1/orgs/big/repos: response body exceeds 64 bytes");
}

}  // namespace
