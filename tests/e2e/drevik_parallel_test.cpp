// Reading a site on several threads must change nothing but the time it takes: the
// same catalogue, the same report, and of several broken files the one a reading of
// one file after another meets first.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/gitea_standin.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "ventrel/content/gitea.hpp"
#include "ventrel/content/json_writers.hpp"
#include "ventrel/content/local.hpp"

namespace {

namespace fs = std::filesystem;
using ventrel::testing::GiteaStandin;
using ventrel::testing::RunResult;
using Files = std::map<std::string, std::string>;  // path under questions/ -> text

RunResult drevik(std::vector<std::string> args) {
  args.insert(args.begin(), ventrel::testing::drevik_path().string());
  return ventrel::testing::run(args);
}

// A valid site of 60 pages over nested directories, sections and a dynamic page,
// which each case then breaks in several places at once.
Files base_site() {
  // The map keeps its paths sorted, with "a/" before "b/" before "p". The first failure expected
  // in each broken site follows from that order.
  Files files;
  files["_section.yaml"] = "responsible: {name: R, contact: r}\n";
  files["a/_section.yaml"] = "qualifies: members\n";
  files["a/[slug].yaml"] = "name: Detail\n";
  // Twenty numbers in three directories give the 60 pages. Each links to the next root page, and
  // the remainder sends page 19 back to /p0, so every link has a target. The second action fits
  // the dynamic page under a/.
  for (int i = 0; i < 20; ++i)
    for (const char* dir : {"", "a/", "b/c/"})
      files[std::string(dir) + "p" + std::to_string(i) + ".yaml"] =
          "name: Page " + std::to_string(i) + "\nalternatives:\n  - name: Next\n    action: /p" +
          std::to_string((i + 1) % 20) + "\n  - name: Detail\n    action: '/a/{x.slug}'\n";
  return files;
}

struct Broken {
  const char* what;
  // Keyed like the base site, so a known path overwrites its file and a new path adds one.
  Files changes;      // replaced or added files; an empty text removes nothing
  std::string error;  // the expected report, "{q}" standing for the questions directory
};

const std::vector<Broken>& broken_sites() {
  // Pages are parsed in path order, so a/p7 is reported before b/c/p3 and p15, but a broken
  // section comes before every page. The second dynamic page in b/c is met before the duplicate
  // id, because b/c/ sorts before b/p9. Reading is finished before parsing starts, so the invalid
  // text wins over the parse error in a/p2. That last case has to stay last, since the repository
  // test drops it by position.
  static const std::vector<Broken> cases = {
      {"several unparsable pages",
       {{"b/c/p3.yaml", "name: [x"}, {"a/p7.yaml", "name: [y"}, {"p15.yaml", "alternatives: 3\n"}},
       "Error: parsing a/p7.yaml: did not find expected ',' or ']' at line 2 column 1, while "
       "parsing a flow sequence at line 1 column 7\n"},
      {"a broken section outranks earlier broken pages",
       {{"a/p1.yaml", "name: [x"}, {"b/c/_section.yaml", "qualifies: [x]\n"}},
       "Error: parsing b/c/_section.yaml: invalid type: sequence, expected a string at line 1 "
       "column 12\n"},
      {"duplicate ids and a second dynamic page",
       {{"b/c/[other].yaml", "name: O\n"},
        {"b/c/[x].yaml", "name: X\n"},
        {"b/p9.yaml", "name: Dup\nid: /p9\n"}},
       "Error: b/c/[x].yaml: more than one dynamic ([name].yaml) page in /b/c - matching would be "
       "ambiguous\n"},
      {"a rule failure after loading",
       {{"b/c/p19.yaml", "name: x\nrequires_chain: /nowhere\n"},
        {"p2.yaml", "name: y\nrequires_chain: /missing\n"}},
       "FAIL: question \"/b/c/p19\": requires_chain \"/nowhere\" does not match any declared "
       "question id\n"},
      {"invalid text in one file, a parse error in an earlier one",
       {{"b/c/p1.yaml", "name: \xff\n"}, {"a/p2.yaml", "name: [x"}},
       "Error: reading {q}/b/c/p1.yaml: stream did not contain valid UTF-8\n"},
  };
  return cases;
}

// Replaces the first marker only, which is enough because no expected text has more than one. A
// text without a marker comes back unchanged.
std::string expand(std::string text, const std::string& questions) {
  const auto at = text.find("{q}");
  if (at != std::string::npos) text.replace(at, 3, questions);
  return text;
}

// Owns a fresh directory for as long as the object lives. Nothing may use the questions path after
// that.
class ScratchSite {
 public:
  explicit ScratchSite(const Files& files) {
    // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/drevik-parallel-XXXXXX";
    root_ = mkdtemp(pattern);
    for (const auto& [path, text] : files) {
      const fs::path p = root_ / "questions" / path;
      // Paths such as b/c/p3.yaml need their directories first; opening a stream does not create
      // them.
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << text;
    }
  }
  ~ScratchSite() { fs::remove_all(root_); }
  // A copy would remove the same directory a second time, or while the other object still uses it.
  ScratchSite(const ScratchSite&) = delete;
  ScratchSite& operator=(const ScratchSite&) = delete;
  [[nodiscard]] std::string questions() const { return (root_ / "questions").string(); }

 private:
  fs::path root_;
};

// The whole catalogue as text, pages in id order.
std::string describe(const ventrel::Result<ventrel::content::Catalogue>& catalogue) {
  // A failure becomes text as well, so two loads that fail alike would compare equal.
  if (!catalogue) return "error: " + catalogue.error().message;
  std::string out;
  for (const auto* q : catalogue->ordered()) out += ventrel::content::to_json(*q) + "\n";
  return out;
}

TEST(ParallelLoading, LocalSitesGiveTheSequentialOutcome) {
  ScratchSite valid(base_site());
  const std::string sequential =
      describe(ventrel::content::load_questions_from_dir(valid.questions(), 1 << 20, 1));
  // Makes sure the comparison below is between real catalogues and not two equal error texts. The
  // value comes only from a/_section.yaml, so it also shows that sections were applied.
  EXPECT_NE(sequential.find("\"qualifies\":\"members\""), std::string::npos);
  for (const unsigned threads : {2u, 3u, 8u})
    EXPECT_EQ(
        describe(ventrel::content::load_questions_from_dir(valid.questions(), 1 << 20, threads)),
        sequential);

  for (const auto& c : broken_sites()) {
    Files files = base_site();
    for (const auto& [path, text] : c.changes) files[path] = text;
    ScratchSite site(files);
    // The run on one thread is first held against the written expectation and then serves as the
    // reference for the others. All runs read the same directory, so even the paths in their
    // messages must agree.
    const auto one = drevik({"--path", site.questions(), "--threads", "1"});
    EXPECT_EQ(one.err, expand(c.error, site.questions())) << c.what;
    EXPECT_EQ(one.status, 1) << c.what;
    for (const char* threads : {"2", "8"}) {
      const auto many = drevik({"--path", site.questions(), "--threads", threads});
      EXPECT_EQ(many.err, one.err) << c.what << ", " << threads << " threads";
      EXPECT_EQ(many.out, one.out) << c.what;
      EXPECT_EQ(many.status, one.status) << c.what;
    }
  }
}

TEST(ParallelLoading, RepositoriesGiveTheSequentialOutcome) {
  // Repository mode fails without aggregates.yaml, so an empty list is served with each site.
  // Otherwise its absence would hide the outcome under test.
  const auto serve = [](GiteaStandin& gitea, const Files& files) {
    for (const auto& [path, text] : files) gitea.put_file("questions/" + path, text);
    gitea.put_file("aggregates.yaml", "aggregates: []\n");
  };
  {
    GiteaStandin gitea("makers", "site");
    serve(gitea, base_site());
    // The last argument is the number of fetches at once: one for the reference, eight for the
    // comparison.
    const std::string sequential = describe(
        ventrel::content::load_questions_from_gitea(gitea.repo_url(), "main", "questions", 1));
    EXPECT_EQ(describe(ventrel::content::load_questions_from_gitea(gitea.repo_url(), "main",
                                                                   "questions", 8)),
              sequential);
  }
  // Copied because the list is shared and constant, while this test drops one case and adds
  // another.
  std::vector<Broken> cases = broken_sites();
  cases.pop_back();  // invalid text is a local reading failure
  // Files the server refuses: the first in listing order is reported, whichever
  // connection saw its refusal.
  cases.push_back({"refused files", {}, "Error: fetching questions/a/p3.yaml: HTTP status"});
  for (const auto& c : cases) {
    GiteaStandin gitea("makers", "site");
    Files files = base_site();
    for (const auto& [path, text] : c.changes) files[path] = text;
    serve(gitea, files);
    // Only the case of refused files has no changes. Its replies are set here because they belong
    // to the server and not to a file's text. In path order a/p3 comes before b/c/p2 and p9, so it
    // is the one to be named.
    if (c.changes.empty())
      for (const char* path : {"b/c/p2.yaml", "a/p3.yaml", "p9.yaml"})
        gitea.set_reply(
            "/api/v1/repos/makers/site/raw/questions/" + std::string(path) + "?ref=main",
            GiteaStandin::Reply{500, "{}"});
    const auto one = drevik({"--repo", gitea.repo_url(), "--fetches", "1"});
    // Only the start is compared, since a refused file's message goes on with details that the
    // case leaves out.
    EXPECT_TRUE(one.err.starts_with(c.error)) << c.what << ": " << one.err;
    EXPECT_EQ(one.status, 1) << c.what;
    // Asks the same server again, so the port inside any address is the same and the messages can
    // be compared whole.
    const auto many = drevik({"--repo", gitea.repo_url(), "--fetches", "8"});
    EXPECT_EQ(many.err, one.err) << c.what;
    EXPECT_EQ(many.status, one.status) << c.what;
  }
}

}  // namespace
