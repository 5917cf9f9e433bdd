// drevik in repository mode, run as a process against a stand-in Gitea server.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/gitea_standin.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "ventrel/aggregates/schema.hpp"
#include "ventrel/content/catalogue.hpp"
#include "ventrel/content/yaml_readers.hpp"
#include "ventrel/support/json.hpp"

namespace {

namespace fs = std::filesystem;
using ventrel::testing::GiteaStandin;
using ventrel::testing::read_file;
using ventrel::testing::RunResult;
using Reply = GiteaStandin::Reply;

constexpr const char* kQuestion = "name: A page\nalternatives:\n  - name: Go home\n    action: /\n";
// Declares a single bucket, yet the runs that use it report two aggregates: the total is one more
// than the file declares. The initial state has to be among the states, or loading fails.
constexpr const char* kAggregates =
    "aggregates:\n  - bucket: orders\n    initial: open\n    states:\n      open: {event: "
    "placed}\n";
constexpr const char* kSite = "title: Makers\nhero:\n  kind: plain\n";

// Puts the built program's path in front of the arguments. Other options, the repository address
// included, are up to the caller.
RunResult drevik(std::vector<std::string> args) {
  args.insert(args.begin(), (ventrel::testing::binary_dir() / "drevik").string());
  return ventrel::testing::run(args);
}

class RepoMode : public ::testing::Test {
 protected:
  // A small valid site: two pages, one aggregate, a site.yaml.
  void SetUp() override {
    // gtest builds a new fixture for each test, so every test starts with a fresh server and an
    // empty request log, and may replace or remove these files freely.
    gitea.put_file("questions/index.yaml", kQuestion);
    gitea.put_file("questions/about.yaml", kQuestion);
    gitea.put_file("aggregates.yaml", kAggregates);
    gitea.put_file("site.yaml", kSite);
  }

  // The address comes first and the extra options follow. The run is a separate process, so its
  // effects show only in its output and in the server's request log.
  RunResult check(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--repo", gitea.repo_url()};
    args.insert(args.end(), extra.begin(), extra.end());
    return drevik(std::move(args));
  }

  // Request targets of the repository's API, the way the loaders form them.
  std::string api(const std::string& rest) const { return "/api/v1/repos/makers/site/" + rest; }
  // These helpers return the path and query as the server logs them, without host or port. They
  // can therefore be used with any server for makers/site and not just the fixture's own.
  std::string tree(const std::string& ref = "main") const {
    return api("git/trees/" + ref + "?recursive=true");
  }
  // The path goes in as it is, so a name with special characters must be passed already escaped.
  std::string raw(const std::string& path) const { return api("raw/" + path + "?ref=main"); }
  std::string contents(const std::string& path) const {
    return api("contents/" + path + "?ref=main");
  }
  // The place where the file itself is fetched, as opposed to contents(), whose JSON reply only
  // points to it through download_url.
  std::string download(const std::string& path) const {
    return "/makers/site/raw/branch/main/" + path;
  }
  // Adds this fixture's host and port to a target, which is the form that error messages and
  // download_url use.
  std::string url(const std::string& target) const { return gitea.base_url() + target; }

  // Sorted: files are fetched several at once, in no fixed order.
  std::vector<std::string> raw_requests() const {
    // Leaves out the listing, contents and download requests, so a test can look at the question
    // files alone.
    std::vector<std::string> out;
    for (const auto& r : gitea.requests())
      if (r.starts_with(api("raw/"))) out.push_back(r);
    std::sort(out.begin(), out.end());
    return out;
  }

  GiteaStandin gitea{"makers", "site"};
};

TEST_F(RepoMode, ExampleSiteReadsAsInLocalMode) {
  GiteaStandin example("makers", "site");
  const fs::path root = ventrel::testing::source_dir() / "examples" / "site";
  std::vector<std::string> question_files;
  // Everything in the example is served, but only the question pages are noted, since they are the
  // ones fetched through the raw endpoint. Directories are skipped because the paths of their
  // files imply them.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().lexically_relative(root).generic_string();
    example.put_file(path, read_file(entry.path()));
    if (path.starts_with("questions/") && path.ends_with(".yaml")) question_files.push_back(path);
  }
  // A directory walk has no fixed order, while the requests are expected in the sorted order of
  // the listing.
  std::sort(question_files.begin(), question_files.end());

  // One fetch at a time, so that the requests arrive in a fixed order.
  const auto repo = drevik({"--repo", example.repo_url(), "--fetches", "1"});
  const auto local = drevik({"--path", (root / "questions").string()});
  EXPECT_EQ(repo.status, 0) << repo.err;
  EXPECT_TRUE(repo.out.starts_with("OK: ")) << repo.out;
  // The same content has to give the same report whether it came over HTTP or from disk, warnings
  // on standard error included.
  EXPECT_EQ(repo.out, local.out);
  EXPECT_EQ(repo.err, local.err);
  EXPECT_EQ(repo.status, local.status);

  // One listing, each question file in listing order (dynamic pages escaped), then
  // aggregates.yaml and site.yaml through the contents endpoint and their downloads.
  std::vector<std::string> expected{tree()};
  // Only the brackets are escaped by hand, so "[slug]" becomes "%5Bslug%5D". An example file with
  // another special character in its name would need this loop extended.
  for (const auto& path : question_files) {
    std::string escaped;
    for (const char c : path) {
      if (c == '[')
        escaped += "%5B";
      else if (c == ']')
        escaped += "%5D";
      else
        escaped += c;
    }
    expected.push_back(raw(escaped));
  }
  expected.insert(expected.end(), {contents("aggregates.yaml"), download("aggregates.yaml"),
                                   contents("site.yaml"), download("site.yaml")});
  EXPECT_EQ(example.requests(), expected);
  // Guards the loop above: if the example lost its dynamic page, no name would need escaping and
  // the comparison would pass without testing it.
  EXPECT_NE(std::find(expected.begin(), expected.end(), raw("questions/events/%5Bslug%5D.yaml")),
            expected.end());
}

TEST_F(RepoMode, BranchAndSubdirectoryReachTheRequests) {
  // This server has its content on the branch "draft", so a request that falls back to main would
  // not find it.
  GiteaStandin draft("makers", "site", "draft");
  draft.put_file("content/pages/index.yaml", kQuestion);
  draft.put_file("aggregates.yaml", kAggregates);
  const auto r =
      drevik({"--repo", draft.repo_url(), "--branch", "draft", "--subdir", "content/pages"});
  EXPECT_EQ(r.out, "OK: 1 question(s), 2 aggregate(s) valid\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The branch appears in every request, in the download path as well as in the ref parameters.
  // aggregates.yaml is looked up at the top of the repository, not beside the subdirectory.
  // site.yaml does not exist here, so its contents request has no download after it and the run
  // still passes.
  EXPECT_EQ(
      draft.requests(),
      (std::vector<std::string>{
          api("git/trees/draft?recursive=true"), api("raw/content/pages/index.yaml?ref=draft"),
          api("contents/aggregates.yaml?ref=draft"),
          "/makers/site/raw/branch/draft/aggregates.yaml", api("contents/site.yaml?ref=draft")}));
}

TEST_F(RepoMode, OnlyYamlFilesUnderTheSubdirectoryAreFetched) {
  // Each of these files misses the rule in one way: a wrong ending, a directory that merely looks
  // like a page, capital letters in the ending, a directory that only shares the first letters,
  // and a file named like the subdirectory. Where the text is YAML it is unclosed, so fetching it
  // would also fail the run.
  gitea.put_file("questions/notes.md", "not a page");
  gitea.put_file("questions/x.yaml/readme.md", "a directory named like a page");
  gitea.put_file("questions/Upper.YAML", "not: [closed");
  gitea.put_file("questions/sub/deep.yaml", kQuestion);
  gitea.put_file("questionsold/a.yaml", "not: [closed");
  gitea.put_file("questions.yaml", "not: [closed");
  const auto r = check();
  // The three are index, about and sub/deep, so pages in nested directories are included.
  EXPECT_EQ(r.out, "OK: 3 question(s), 2 aggregate(s) valid\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(raw_requests(),
            (std::vector<std::string>{raw("questions/about.yaml"), raw("questions/index.yaml"),
                                      raw("questions/sub/deep.yaml")}));
}

TEST_F(RepoMode, SubdirectoryWithTrailingSlashMatchesNothing) {
  // The slash is not trimmed, and no listed path fits the result. An empty catalogue is still
  // valid, so the run passes with no question and no raw request.
  const auto r = check({"--subdir", "questions/"});
  EXPECT_EQ(r.out, "OK: 0 question(s), 2 aggregate(s) valid\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(raw_requests().empty());
}

TEST_F(RepoMode, FileNamesAreEscapedInRawRequests) {
  struct Case {
    const char* file;
    const char* requested;
  };
  // The names are written as they stand in the repository. A percent sign in a name is itself
  // escaped, so "100%25" has to be requested as "100%2525"; sent unchanged it would be decoded to
  // "100%". The last name has a two-byte UTF-8 letter, and each byte is escaped separately.
  const Case cases[] = {
      {"questions/[slug].yaml", "questions/%5Bslug%5D.yaml"},
      {"questions/a b.yaml", "questions/a%20b.yaml"},
      {"questions/100%25.yaml", "questions/100%2525.yaml"},
      {"questions/q#1.yaml", "questions/q%231.yaml"},
      {"questions/why?.yaml", "questions/why%3F.yaml"},
      {"questions/caf\xC3\xA9.yaml", "questions/caf%C3%A9.yaml"},
  };
  for (const auto& c : cases) {
    // A server for each case keeps its request log to the one name being tested.
    GiteaStandin one("makers", "site");
    one.put_file("questions/index.yaml", kQuestion);
    one.put_file(c.file, kQuestion);
    one.put_file("aggregates.yaml", kAggregates);
    const auto r = drevik({"--repo", one.repo_url()});
    // The stand-in found the file under the escaped name.
    EXPECT_EQ(r.out, "OK: 2 question(s), 2 aggregate(s) valid\n") << c.file;
    EXPECT_EQ(r.err, "") << c.file;
    const auto requests = one.requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), api("raw/") + c.requested + "?ref=main"),
              requests.end())
        << c.file;
  }
}

TEST_F(RepoMode, DownloadsFollowRedirectsOverHttpOnly) {
  // The contents reply points to /moved, which then redirects to the real download. The file is
  // thus reached only if the redirect is followed.
  gitea.set_reply(contents("aggregates.yaml"),
                  Reply{200, R"({"download_url":")" + url("/moved") + R"("})"});
  gitea.set_reply("/moved", Reply::redirect(url(download("aggregates.yaml"))));
  const auto followed = check();
  EXPECT_EQ(followed.out, "OK: 2 question(s), 2 aggregate(s) valid\n");
  EXPECT_EQ(followed.status, 0);

  // The next hop is refused before anything of it is read: a failed request.
  gitea.set_reply("/moved", Reply::redirect("file:///etc/hostname"));
  const auto refused = check();
  // The words after the prefix come from the HTTP client and are not fixed here. The length check
  // asks for at least one character besides the newline, so an empty reason would fail.
  const std::string prefix = "Error: fetching aggregates.yaml: ";
  EXPECT_TRUE(refused.err.starts_with(prefix) && refused.err.size() > prefix.size() + 1)
      << refused.err;
  EXPECT_EQ(refused.status, 1);
}

TEST_F(RepoMode, TruncatedListingFailsBeforeAnyFetch) {
  gitea.set_truncated(true);
  const auto r = check();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: git tree listing for makers/site was truncated - repo too large\n");
  EXPECT_EQ(r.status, 1);
  // The listing is the only request: a cut-off list would leave pages out unnoticed, so nothing is
  // loaded from it.
  EXPECT_EQ(gitea.requests(), std::vector<std::string>{tree()});
}

TEST_F(RepoMode, ListingWithoutTreeGivesEmptyCatalogue) {
  // In turn the tree is missing from a marked reply, missing from an empty object, of the wrong
  // type, and absent because the reply is no object at all. All are valid JSON, so they count as a
  // repository without pages. Text that is not JSON is an error, as a later test shows.
  for (const char* body : {R"({"truncated":false})", R"({})", R"({"tree":"none"})", "[]"}) {
    gitea.set_reply(tree(), Reply{200, body});
    const auto r = check();
    EXPECT_EQ(r.out, "OK: 0 question(s), 2 aggregate(s) valid\n") << body;
    EXPECT_EQ(r.status, 0) << body;
  }
}

TEST_F(RepoMode, MissingSiteYamlGivesDefaultBrandingSilently) {
  gitea.remove_file("site.yaml");
  const auto r = check();
  EXPECT_EQ(r.out, "OK: 2 question(s), 2 aggregate(s) valid\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The file was asked for and found missing, and no download was tried after that.
  EXPECT_EQ(gitea.requests().back(), contents("site.yaml"));

  // Any failure to fetch it counts alike.
  gitea.put_file("site.yaml", kSite);
  // The file exists again, so only the refused contents request can keep it from being used. The
  // run passes quietly all the same, whereas a failure for aggregates.yaml ends it.
  gitea.set_reply(contents("site.yaml"), Reply{500, "{}"});
  const auto refused = check();
  EXPECT_EQ(refused.out, "OK: 2 question(s), 2 aggregate(s) valid\n");
  EXPECT_EQ(refused.err, "");
}

TEST_F(RepoMode, RepositoryAddressForms) {
  const std::string base = gitea.base_url();
  struct Case {
    std::string repo;
    std::string err;
  };
  // Owner and repository are the first two parts of the path. A trailing slash does not count as a
  // part, so "/makers/" still lacks the repository name. What follows the second part is ignored,
  // which lets the address of a single page stand for its repository.
  const Case cases[] = {
      {base, "Error: missing owner in content repo url " + base + "\n"},
      {base + "/", "Error: missing owner in content repo url " + base + "/\n"},
      {base + "/makers", "Error: missing repo name in content repo url " + base + "/makers\n"},
      {base + "/makers/", "Error: missing repo name in content repo url " + base + "/makers/\n"},
      {"mailto:makers@example.org",
       "Error: no path in content repo url mailto:makers@example.org\n"},
      {"makers/site", "Error: parsing content repo url makers/site: relative URL without a base\n"},
      {base + "/makers/site/src/branch/main/questions/index.yaml", ""},
  };
  for (const auto& c : cases) {
    const auto r = drevik({"--repo", c.repo});
    EXPECT_EQ(r.err, c.err) << c.repo;
    // An empty expected error marks the address that must work.
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << c.repo;
  }
  // Only the page address reached the server.
  EXPECT_EQ(gitea.requests().front(), tree());
}

// One failure per step of loading, each ending the run with its "Error:" line.
TEST_F(RepoMode, FailuresNameTheirStep) {
  const std::string base = gitea.base_url();
  const std::string bad_yaml = "not: [closed";
  // Taken from the parser itself, so a change in its wording does not break the cases that quote
  // it. The replies below must send the same "<html>" text for the messages to agree.
  const auto json_error = ventrel::json::parse("<html>").error().message;
  struct Case {
    std::string name;
    // Receives the server that the case runs against. It may be left empty when the arguments
    // alone cause the failure.
    std::function<void(GiteaStandin&)> setup;
    std::vector<std::string> args;
    std::string err;
    bool whole = true;  // false: the line starts with `err`, the client's words follow
  };
  // Built with the fixture's port, although each case runs against a server of its own. The loop
  // below rewrites these addresses before comparing.
  const std::string tree_url = url(tree());
  const std::string agg_url = url(contents("aggregates.yaml"));
  // The cases follow the order of loading: the listing, the questions, aggregates.yaml with its
  // contents reply and its download, then site.yaml. The lambdas change only the server passed to
  // them and use the fixture just to form request targets.
  const std::vector<Case> cases{
      {"unknown branch",
       {},
       {"--branch", "nope"},
       "Error: listing " + url(tree("nope")) +
           ": HTTP status client error (404 Not Found) for url (" + url(tree("nope")) + ")\n"},
      {"listing refused",
       [&](GiteaStandin& g) {
         // A status in the 500s is worded as a server error, one in the 400s as a client error, as
         // in the case before.
         g.set_reply(tree(), Reply{500, "{}"});
       },
       {},
       "Error: listing " + tree_url +
           ": HTTP status server error (500 Internal Server Error) for url (" + tree_url + ")\n"},
      {"listing broken off",
       [&](GiteaStandin& g) {
         // The status is 200, so the request counts as answered and the failure belongs to reading
         // the body. The reason is the client's own text, hence the comparison by prefix.
         g.set_reply(tree(), Reply{200, "{", "application/json", true});
       },
       {},
       "Error: reading tree from " + tree_url + ": ",
       false},
      {"listing not JSON",
       [&](GiteaStandin& g) {
         // The body arrives whole this time, and the failure moves on to the parsing step.
         g.set_reply(tree(), Reply{200, "<html>", "text/html"});
       },
       {},
       "Error: parsing tree from " + tree_url + ": " + json_error + "\n"},
      {"question refused",
       [&](GiteaStandin& g) {
         g.set_reply(raw("questions/about.yaml"), Reply{500, "oops", "text/plain"});
       },
       {},
       "Error: fetching questions/about.yaml: HTTP status server error (500 Internal Server Error) "
       "for url (" +
           url(raw("questions/about.yaml")) + ")\n"},
      {"question broken off",
       [&](GiteaStandin& g) {
         // The same break as in the listing, one step later: the message now names the file and
         // not the address.
         g.set_reply(raw("questions/about.yaml"), Reply{200, "name:", "text/plain", true});
       },
       {},
       "Error: reading questions/about.yaml: ",
       false},
      {"question unreadable",
       [&](GiteaStandin& g) { g.put_file("questions/about.yaml", bad_yaml); },
       {},
       "Error: " + ventrel::content::build_questions({{"about.yaml", bad_yaml}}).error().message +
           "\n"},
      {"aggregates.yaml missing",
       [&](GiteaStandin& g) { g.remove_file("aggregates.yaml"); },
       {},
       "Error: fetching " + agg_url + ": HTTP status client error (404 Not Found) for url (" +
           agg_url + ")\n"},
      {"contents broken off",
       [&](GiteaStandin& g) {
         // aggregates.yaml takes two requests. This breaks off the first, whose errors speak of
         // the contents response; errors of the second name only the file.
         g.set_reply(contents("aggregates.yaml"), Reply{200, "{", "application/json", true});
       },
       {},
       "Error: reading contents response from " + agg_url + ": ",
       false},
      {"contents not JSON",
       [&](GiteaStandin& g) {
         g.set_reply(contents("aggregates.yaml"), Reply{200, "<html>", "text/html"});
       },
       {},
       "Error: parsing contents response from " + agg_url + ": " + json_error + "\n"},
      {"contents without download_url",
       [&](GiteaStandin& g) {
         // Valid JSON without the one field that is needed. A null there, as in the next case,
         // gives the same message.
         g.set_reply(contents("aggregates.yaml"), Reply{200, R"({"name":"aggregates.yaml"})"});
       },
       {},
       "Error: no download_url for aggregates.yaml\n"},
      {"download_url not a string",
       [&](GiteaStandin& g) {
         g.set_reply(contents("aggregates.yaml"), Reply{200, R"({"download_url":null})"});
       },
       {},
       "Error: no download_url for aggregates.yaml\n"},
      {"download refused",
       [&](GiteaStandin& g) {
         // The address is built from the server in use, because the program really requests it.
         // The expected text may use the fixture's address, as it is rewritten later.
         g.set_reply(contents("aggregates.yaml"),
                     Reply{200, R"({"download_url":")" + g.base_url() + R"(/gone"})"});
       },
       {},
       "Error: fetching aggregates.yaml: HTTP status client error (404 Not Found) for url (" +
           base + "/gone)\n"},
      {"download of a local file",
       [&](GiteaStandin& g) {
         // The download accepts no file address, even though such a file may well exist on the
         // machine. This matches the redirect test, where the same address comes one hop later.
         g.set_reply(contents("aggregates.yaml"),
                     Reply{200, R"({"download_url":"file:///etc/hostname"})"});
       },
       {},
       "Error: fetching aggregates.yaml: ",
       false},
      {"download broken off",
       [&](GiteaStandin& g) {
         // The contents reply is left as it is, so the run gets as far as the download and fails
         // while reading the file itself.
         g.set_reply(download("aggregates.yaml"), Reply{200, "aggregates:", "text/plain", true});
       },
       {},
       "Error: reading aggregates.yaml: ",
       false},
      {"aggregates.yaml unreadable",
       [&](GiteaStandin& g) { g.put_file("aggregates.yaml", bad_yaml); },
       {},
       "Error: " + ventrel::aggregates::parse_aggregates_yaml(bad_yaml).error().message + "\n"},
      {"site.yaml not YAML",
       [&](GiteaStandin& g) { g.put_file("site.yaml", bad_yaml); },
       {},
       "Error: parsing site.yaml: " +
           ventrel::yaml::read_document<ventrel::content::SiteConfig>(bad_yaml).error().message +
           "\n"},
      {"site.yaml rejected",
       [&](GiteaStandin& g) { g.put_file("site.yaml", "hero:\n  kind: banner\n"); },
       {},
       "Error: site.yaml: hero.kind \"banner\" is not one of plain | module\n"},
  };
  for (const auto& c : cases) {
    // Each case starts from the same complete site, so the one change made by its setup is the
    // only cause of failure.
    GiteaStandin g("makers", "site");
    g.put_file("questions/index.yaml", kQuestion);
    g.put_file("questions/about.yaml", kQuestion);
    g.put_file("aggregates.yaml", kAggregates);
    g.put_file("site.yaml", kSite);
    if (c.setup) c.setup(g);
    // The cases were written against `gitea`'s port; move them to this server's.
    auto expected = c.err;
    // A message can hold the address twice, once for the step and once in the client's words, so
    // every occurrence is replaced.
    for (auto at = expected.find(base); at != std::string::npos; at = expected.find(base, at))
      expected.replace(at, base.size(), g.base_url());
    std::vector<std::string> args{"--repo", g.repo_url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = drevik(args);
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
    if (c.whole) {
      EXPECT_EQ(r.err, expected) << c.name;
    } else {
      // Without a fixed ending the shape is checked instead: the known start, some reason after
      // it, and exactly one newline, at the very end.
      EXPECT_TRUE(r.err.starts_with(expected) && r.err.size() > expected.size() + 1 &&
                  r.err.ends_with("\n") && std::count(r.err.begin(), r.err.end(), '\n') == 1)
          << c.name << ": " << r.err;
    }
  }
}

TEST_F(RepoMode, LoadingStopsAtTheFirstFailure) {
  // With the listing refused, not even aggregates.yaml may be requested, although it does not
  // depend on the list of pages.
  gitea.set_reply(tree(), Reply{404, "{}"});
  EXPECT_EQ(check().status, 1);
  EXPECT_EQ(gitea.requests(), std::vector<std::string>{tree()});

  // This server has a page but neither of the two top-level files, so the run gets past the
  // questions and stops at the next step.
  GiteaStandin other("makers", "site");
  other.put_file("questions/a.yaml", kQuestion);
  const auto r = drevik({"--repo", other.repo_url()});
  EXPECT_EQ(r.status, 1);
  // aggregates.yaml is missing: site.yaml is never asked for.
  EXPECT_EQ(other.requests().back(), contents("aggregates.yaml"));
}

TEST(RepoModeServer, UnreachableServerFailsTheListing) {
  std::string base;
  {
    GiteaStandin gone("makers", "site");
    // The address outlives the server, which is gone at the end of this block. The port was real a
    // moment ago, and now nothing of this test listens on it.
    base = gone.base_url();
  }
  const auto r = drevik({"--repo", base + "/makers/site"});
  const std::string prefix =
      "Error: listing " + base + "/api/v1/repos/makers/site/git/trees/main?recursive=true: ";
  // The reason for a failed connection is the client's wording, so only its presence is checked.
  EXPECT_TRUE(r.err.starts_with(prefix) && r.err.size() > prefix.size() + 1) << r.err;
  EXPECT_EQ(r.status, 1);
}

}  // namespace

TEST_F(RepoMode, AllReportsEveryFetchParseAndRuleFailureWithRepositoryPaths) {
  // Four pages fail in three different ways: two cannot be fetched, one lacks its name and one
  // names a chain that does not exist. The two valid pages of the fixture must add nothing to the
  // report.
  gitea.put_file("questions/gone1.yaml", kQuestion);
  gitea.put_file("questions/gone2.yaml", kQuestion);
  gitea.set_reply(raw("questions/gone1.yaml"), Reply{500, "{}"});
  gitea.set_reply(raw("questions/gone2.yaml"), Reply{500, "{}"});
  gitea.put_file("questions/bad.yaml", "description: x\n");
  gitea.put_file("questions/chain.yaml", "name: c\nrequires_chain: /none\n");
  const auto r = check({"--all", "--format", "json"});
  EXPECT_EQ(r.status, 1);
  // With --all the findings are the program's output and go to standard output, so standard error
  // stays empty although the status is 1.
  EXPECT_EQ(r.err, "");
  // The position is passed as finished JSON, because it is either two numbers or two nulls. The
  // message has to arrive already escaped, as the last finding shows with its quoted names.
  const auto line = [&](const std::string& file, const std::string& position,
                        const std::string& rule, const std::string& message) {
    return "{\"file\":\"" + file + "\"," + position + ",\"rule\":\"" + rule +
           "\",\"severity\":\"error\",\"message\":\"" + message + "\"}\n";
  };
  const std::string fetch_failure =
      ": HTTP status server error (500 Internal Server Error) for url (";
  // Findings are grouped by step: fetching, then parsing, then the rules. That is why gone1 and
  // gone2 come before bad.yaml, which sorts ahead of them. The file field has the path within the
  // repository, while the parse message keeps the shorter name relative to the questions
  // directory.
  EXPECT_EQ(r.out,
            line("questions/gone1.yaml", "\"line\":null,\"column\":null", "read",
                 "fetching questions/gone1.yaml" + fetch_failure +
                     url(raw("questions/gone1.yaml")) + ")") +
                line("questions/gone2.yaml", "\"line\":null,\"column\":null", "read",
                     "fetching questions/gone2.yaml" + fetch_failure +
                         url(raw("questions/gone2.yaml")) + ")") +
                line("questions/bad.yaml", "\"line\":1,\"column\":1", "parse",
                     "parsing bad.yaml: missing field `name` at line 1 column 1") +
                line("questions/chain.yaml", "\"line\":null,\"column\":null", "requires-chain",
                     "question \\\"/chain\\\": requires_chain \\\"/none\\\" does not match any "
                     "declared question id"));
  // Without --all, the first of them alone, as its text line.
  const auto first = check();
  EXPECT_EQ(first.status, 1);
  // Files are fetched several at once, yet the failure reported is the first in the order of the
  // listing, gone1, and not whichever reply came back first.
  EXPECT_EQ(first.err, "Error: fetching questions/gone1.yaml" + fetch_failure +
                           url(raw("questions/gone1.yaml")) + ")\n");
}
