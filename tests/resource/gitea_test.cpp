#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/gitea_standin.hpp"
#include "support/nats_server.hpp"
#include "ventrel/resource/fetch.hpp"

namespace {

using namespace ventrel;
using ventrel::testing::GiteaStandin;

// Folds success and failure into one string so a single comparison covers both. A value is the
// JSON array of the jq outputs, so a filter that itself yields an array shows up nested, as in
// [["v2","v1"]]; an error is its bare message.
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
  // The environment outlives the fixture, so the token is removed here to keep it from reaching
  // the next test in the same process.
  ~GiteaResources() override { unsetenv("GITEA_API_TOKEN"); }

  GiteaStandin gitea_;
  server::AppState state_{
      ventrel::testing::NatsServer::shared().client(), nullptr, nullptr, nullptr, "", "", ""};
};

using Source = content::ResourceSource;

TEST_F(GiteaResources, ListingsWithParametersAsQueryPairs) {
  // The last argument, 1, makes setenv replace a value that is already in the environment.
  ASSERT_EQ(setenv("GITEA_API_TOKEN", "s3cret", 1), 0);
  const auto repos = resource::fetch_resource_value(
      state_, spec(Source{Source::GiteaOrgRepos{"makers"}}, ".[] | .full_name"),
      {{"page", "1"}, {"limit", "10"}});
  EXPECT_EQ(outcome(repos), R"(["makers/site"])");
  // The pairs were given with page first but arrive with limit first; the expected target depends
  // on that order.
  EXPECT_EQ(gitea_.requests().back(), "/api/v1/orgs/makers/repos?limit=10&page=1");
  EXPECT_EQ(gitea_.authorizations().back(), "token s3cret");

  EXPECT_EQ(outcome(resource::fetch_resource_value(
                state_, spec(Source{Source::GiteaReleases{"makers", "site"}}, "[.[].tag_name]"),
                {{"page", "1"}})),
            R"([["v2","v1"]])");
  EXPECT_EQ(gitea_.requests().back(), "/api/v1/repos/makers/site/releases?page=1");

  ASSERT_EQ(setenv("GITEA_API_TOKEN", "", 1), 0);
  EXPECT_EQ(outcome(resource::fetch_resource_value(
                state_, spec(Source{Source::GiteaStarred{"ada"}}, "length"), {})),
            "[1]");
  EXPECT_EQ(gitea_.requests().back(), "/api/v1/users/ada/starred");
  EXPECT_EQ(gitea_.authorizations().back(), std::nullopt);
}

// Requests carry the server's token: a visitor chooses at most which page of the listing
// comes back, and how long it is within Gitea's usual most.
TEST_F(GiteaResources, OnlyPagingGoesUpstream) {
  ASSERT_EQ(setenv("GITEA_API_TOKEN", "s3cret", 1), 0);
  const std::string refused_page =
      "gitea resource parameter page must be a whole number from 1 to 999999999";
  const std::string refused_limit =
      "gitea resource parameter limit must be a whole number from 1 to 999999999";
  // Each row fills either target or failure, and the loop below picks its checks by which one is
  // set.
  struct Case {
    resource::Params params;
    std::string target;   // what arrived upstream
    std::string failure;  // instead: nothing arrived
  };
  // Limits above 50 are lowered, not refused: 50 stays, 51 and 100000 become 50. Numbers are
  // rewritten in plain form, so 007 arrives as 7. Names other than page and limit are dropped
  // silently, while a bad value for one of those two fails the fetch. The value 1&sudo=root is
  // refused as not being a whole number, so it cannot smuggle in a second pair, and 1234567890 is
  // above the upper bound.
  const Case cases[] = {
      {{}, "/api/v1/orgs/makers/repos", ""},
      {{{"page", "2"}, {"limit", "10"}}, "/api/v1/orgs/makers/repos?limit=10&page=2", ""},
      {{{"limit", "50"}}, "/api/v1/orgs/makers/repos?limit=50", ""},
      {{{"limit", "51"}}, "/api/v1/orgs/makers/repos?limit=50", ""},
      {{{"limit", "100000"}}, "/api/v1/orgs/makers/repos?limit=50", ""},
      {{{"limit", "007"}}, "/api/v1/orgs/makers/repos?limit=7", ""},
      {{{"sudo", "root"}}, "/api/v1/orgs/makers/repos", ""},
      {{{"sudo", "root"}, {"page", "3"}, {"token", "x"}, {"q", "a&b"}},
       "/api/v1/orgs/makers/repos?page=3",
       ""},
      {{{"access_token", "other"}, {"limit", "5"}}, "/api/v1/orgs/makers/repos?limit=5", ""},
      {{{"page", "0"}}, "", refused_page},
      {{{"page", "-1"}}, "", refused_page},
      {{{"page", "1&sudo=root"}}, "", refused_page},
      {{{"page", "1e3"}}, "", refused_page},
      {{{"page", ""}}, "", refused_page},
      {{{"page", "1234567890"}}, "", refused_page},
      {{{"limit", "ten"}}, "", refused_limit},
      {{{"limit", " 5"}}, "", refused_limit},
  };
  for (const auto& c : cases) {
    // Counting before the fetch is what allows the refused rows to prove that no request was sent.
    const auto before = gitea_.requests().size();
    const std::string got = outcome(resource::fetch_resource_value(
        state_, spec(Source{Source::GiteaOrgRepos{"makers"}}, "length"), c.params));
    const auto requests = gitea_.requests();
    // Rows that succeed with a page ask for page 2 or 3, past the single repository, so their
    // length is 0. A row asking for page 1 would need a different expectation.
    if (c.failure.empty()) {
      // The one repository is on the first page.
      EXPECT_EQ(got, c.target.find("page=") == std::string::npos ? "[1]" : "[0]") << c.target;
      EXPECT_EQ(requests.size(), before + 1) << c.target;
      // With an unexpected count, the last entry could belong to an earlier row or not exist, so
      // the target is not compared.
      if (requests.size() != before + 1) continue;
      EXPECT_EQ(requests.back(), c.target);
    } else {
      // Taking the first parameter is valid because each refused row has exactly one; a refused
      // row without parameters would break this.
      EXPECT_EQ(got, c.failure) << c.params.begin()->second;
      EXPECT_EQ(requests.size(), before) << c.params.begin()->second;
    }
  }
  const std::pair<Source, const char*> others[] = {
      {Source{Source::GiteaStarred{"ada"}}, "/api/v1/users/ada/starred?limit=50"},
      {Source{Source::GiteaReleases{"makers", "site"}},
       "/api/v1/repos/makers/site/releases?limit=50"}};
  // The same paging rules must hold for the other two listings: sudo disappears and 999 is lowered
  // to 50.
  for (const auto& [source, target] : others) {
    EXPECT_TRUE(resource::fetch_resource_value(state_, spec(source, "length"),
                                               {{"sudo", "root"}, {"limit", "999"}}));
    EXPECT_EQ(gitea_.requests().back(), target);
  }
}

TEST_F(GiteaResources, Failures) {
  EXPECT_EQ(outcome(resource::fetch_resource_value(
                state_, spec(Source{Source::GiteaOrgRepos{"nobody"}}), {{"page", "2"}})),
            "fetching " + gitea_.base_url() +
                "/api/v1/orgs/nobody/repos?page=2: HTTP status client error (404 Not Found) for "
                "url (" +
                gitea_.base_url() + "/api/v1/orgs/nobody/repos?page=2)");
  // The body is JSON cut off after the comma, served with status 200, so the failure has to come
  // from parsing and not from the HTTP status.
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
  // The body is 102 bytes, a bracket on each side of 100 spaces, and is valid JSON, so the 64-byte
  // limit is the one thing that can fail it.
  gitea_.set_reply("/api/v1/orgs/big/repos",
                   GiteaStandin::Reply(200, "[" + std::string(100, ' ') + "]"));
  EXPECT_EQ(
      outcome(
          resource::fetch_resource_value(state_, spec(Source{Source::GiteaOrgRepos{"big"}}), {})),
      "fetching " + gitea_.base_url() + "/api/v1/orgs/big/repos: response body exceeds 64 bytes");
}

}  // namespace
