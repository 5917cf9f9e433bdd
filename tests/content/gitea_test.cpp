#include "ventrel/content/gitea.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/gitea_standin.hpp"
#include "ventrel/support/log.hpp"

namespace {

using ventrel::content::gitea_api_base;
using ventrel::content::load_site_from_gitea;
using ventrel::content::parse_owner_repo;

TEST(ParseOwnerRepo, AddressForms) {
  struct Case {
    const char* url;
    const char* outcome;  // "owner|repo" or the failure message
  };
  const Case cases[] = {
      {"https://git.example.org/makers/site", "makers|site"},
      {"https://git.example.org/makers/site/", "makers|site"},
      {"http://127.0.0.1:3000/makers/site", "makers|site"},
      {"https://git.example.org/makers/site/src/branch/main/questions/a.yaml", "makers|site"},
      {"https://git.example.org/makers/site.git", "makers|site.git"},
      {"https://git.example.org/m%20akers/s%C3%AFte", "m%20akers|s%C3%AFte"},
      {"https://git.example.org/makers/site?tab=readme#top", "makers|site"},
      {"https://git.example.org", "missing owner in content repo url https://git.example.org"},
      {"https://git.example.org/", "missing owner in content repo url https://git.example.org/"},
      {"https://git.example.org//site",
       "missing owner in content repo url https://git.example.org//site"},
      {"https://git.example.org/makers",
       "missing repo name in content repo url https://git.example.org/makers"},
      {"https://git.example.org/makers/",
       "missing repo name in content repo url https://git.example.org/makers/"},
      {"mailto:makers@example.org", "no path in content repo url mailto:makers@example.org"},
      {"git.example.org/makers/site",
       "parsing content repo url git.example.org/makers/site: relative URL without a base"},
      {"https://git.example.org:99999/makers/site",
       "parsing content repo url https://git.example.org:99999/makers/site: invalid port number"},
  };
  for (const auto& c : cases) {
    const auto result = parse_owner_repo(c.url);
    const std::string outcome =
        result ? result->owner + "|" + result->repo : result.error().message;
    EXPECT_EQ(outcome, c.outcome) << c.url;
  }
}

TEST(GiteaApiBase, SchemeHostAndExplicitPort) {
  struct Case {
    const char* url;
    const char* outcome;  // the base or the failure message
  };
  const Case cases[] = {
      {"https://git.example.org/makers/site", "https://git.example.org"},
      {"https://git.example.org", "https://git.example.org"},
      {"HTTPS://Git.Example.ORG/makers/site", "https://git.example.org"},
      {"http://127.0.0.1:3000/makers/site", "http://127.0.0.1:3000"},
      {"https://git.example.org:443/makers/site", "https://git.example.org"},
      {"http://git.example.org:80/makers/site", "http://git.example.org"},
      {"https://git.example.org:8443/makers/site", "https://git.example.org:8443"},
      {"http://[::1]:3000/makers/site", "http://[::1]:3000"},
      {"https://user:secret@git.example.org/makers/site", "https://git.example.org"},
      {"https://git.example.org/gitea/makers/site", "https://git.example.org"},
      {"mailto:makers@example.org", "no host in repo url mailto:makers@example.org"},
      {"file:///srv/git/makers/site", "no host in repo url file:///srv/git/makers/site"},
      {"not a url", "parsing repo url not a url: relative URL without a base"},
  };
  for (const auto& c : cases) {
    const auto result = gitea_api_base(c.url);
    EXPECT_EQ(result ? *result : result.error().message, c.outcome) << c.url;
  }
}

TEST(LoadSiteFromGitea, ReadsSiteYamlOrFallsBackWithAnInformationEvent) {
  ventrel::testing::GiteaStandin gitea("makers", "site");
  std::vector<ventrel::log::Event> events;
  ventrel::log::set_sink([&](const ventrel::log::Event& e) { events.push_back(e); });

  const auto fallback = load_site_from_gitea(gitea.repo_url(), "main");
  gitea.put_file("site.yaml", "title: Makers\n");
  const auto present = load_site_from_gitea(gitea.repo_url(), "main");
  ventrel::log::set_sink(nullptr);

  ASSERT_TRUE(fallback) << fallback.error().message;
  EXPECT_EQ(fallback->title, std::nullopt);
  EXPECT_EQ(fallback->hero.kind, "plain");
  ASSERT_TRUE(present) << present.error().message;
  EXPECT_EQ(present->title, "Makers");

  const std::string contents =
      gitea.base_url() + "/api/v1/repos/makers/site/contents/site.yaml?ref=main";
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, ventrel::log::Level::Info);
  EXPECT_EQ(events[0].target, "ventrel::content");
  EXPECT_EQ(events[0].message, "no site.yaml in content repo (fetching " + contents +
                                   ": HTTP status client error (404 Not Found) for url (" +
                                   contents + ")), using default branding");
}

}  // namespace
