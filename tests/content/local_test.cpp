// Reading a site from a directory lets each read document go as its page moves into the
// catalogue; the catalogue must still be the one the same documents give as a list.

#include "ventrel/content/local.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "ventrel/content/json_writers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ventrel::content;

class ScratchDir {
 public:
  explicit ScratchDir(const DocumentList& documents) {
    char pattern[] = "/tmp/ventrel-local-XXXXXX";
    root_ = mkdtemp(pattern);
    for (const auto& [path, text] : documents) {
      const fs::path p = root_ / path;
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << text;
    }
  }
  ~ScratchDir() { fs::remove_all(root_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return root_; }

 private:
  fs::path root_;
};

// The whole catalogue as text, pages in id order, or the failure.
std::string describe(const ventrel::Result<Catalogue>& catalogue) {
  if (!catalogue) return "error: " + catalogue.error().message;
  std::string out;
  for (const auto* q : catalogue->ordered()) out += to_json(*q) + "\n";
  return out;
}

// Sections at several depths, pages of one directory on both sides of a subdirectory,
// declared ids out of path order and a dynamic page.
DocumentList site() {
  DocumentList docs = {
      {"_section.yaml", "requires_chain: intro\n"},
      {"a/_section.yaml", "qualifies: members\n"},
      {"a/b/_section.yaml", "qualifies: inner\nresponsible: {name: B, contact: b}\n"},
      {"a/[slug].yaml", "name: Detail\n"},
      {"intro.yaml", "name: Intro\nfollowup: true\n"},
      {"z.yaml", "id: /a/zz\nname: Declared\n"},
  };
  for (int i = 0; i < 12; ++i)
    for (const char* dir : {"", "a/", "a/b/", "c/"})
      docs.push_back({std::string(dir) + "p" + std::to_string(i) + ".yaml",
                      "name: P" + std::to_string(i) + "\nalternatives:\n  - name: Next\n" +
                          "    action: p" + std::to_string((i + 1) % 12) + "\n"});
  // The list in the order a walk of the directory visits it.
  std::sort(docs.begin(), docs.end());
  return docs;
}

TEST(LoadFromDir, GivesTheCatalogueOfTheSameDocumentList) {
  const DocumentList docs = site();
  ScratchDir dir(docs);
  const std::string listed = describe(build_questions(docs));
  ASSERT_FALSE(listed.starts_with("error"));
  // The section defaults reached the pages, at every depth.
  EXPECT_NE(listed.find(R"("qualifies":"members")"), std::string::npos);
  EXPECT_NE(listed.find(R"("responsible":{"name":"B","contact":"b"})"), std::string::npos);
  EXPECT_NE(listed.find(R"("requires_chain":"/intro")"), std::string::npos);
  for (const unsigned threads : {1u, 3u})
    EXPECT_EQ(describe(load_questions_from_dir(dir.path(), 1 << 20, threads)), listed)
        << threads << " threads";
}

TEST(LoadFromDir, FailsAsTheDocumentListDoes) {
  struct Case {
    const char* file;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      // A duplicate far from the page it repeats, with other pages in between.
      {"c/p9x.yaml", "id: /a/p3\nname: Again\n",
       "c/p9x.yaml: id \"/a/p3\" is already declared by another file"},
      {"zz.yaml", "id: /a/zz\nname: Again\n",
       "zz.yaml: id \"/a/zz\" is already declared by another file"},
      {"a/[other].yaml", "name: Other\n",
       "a/[slug].yaml: more than one dynamic ([name].yaml) page in /a - matching would be "
       "ambiguous"},
  };
  for (const auto& c : cases) {
    DocumentList docs = site();
    docs.push_back({c.file, c.text});
    std::sort(docs.begin(), docs.end());
    ScratchDir dir(docs);
    EXPECT_EQ(describe(build_questions(docs)), std::string("error: ") + c.message) << c.file;
    for (const unsigned threads : {1u, 3u})
      EXPECT_EQ(describe(load_questions_from_dir(dir.path(), 1 << 20, threads)),
                std::string("error: ") + c.message)
          << c.file << ", " << threads << " threads";
  }
}

}  // namespace
