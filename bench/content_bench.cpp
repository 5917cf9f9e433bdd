// Times the whole local check of a generated 10,000-document site beside the lean
// single-threaded libyaml parse of the same files (lean_floor.hpp), in one run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lean_floor.hpp"
#include "ventrel/content/builtin_aggregates.hpp"
#include "ventrel/content/local.hpp"
#include "ventrel/content/rules.hpp"

namespace {

namespace fs = std::filesystem;

// Generates one site in a fresh temporary directory and hands it to two benchmarks. The first only
// drives libyaml's event parser over the question files; the second loads the catalogue, the
// aggregates and the site settings and validates them together. The static in site() builds the
// files once per process, and both benchmarks call it before their timing loop, so generating the
// site is not part of either measurement.
constexpr int kSections = 20;
constexpr int kSubsections = 10;
constexpr int kPagesPerDir = 49;  // plus one dynamic page: 10,000 documents

// The bucket, states and moves named here all occur in the aggregates.yaml that site() writes.
// Change the two together, or the validation in BM_FullLocalCheck may refuse the site.
std::string page(int s, int d, int p) {
  std::ostringstream o;
  o << "name: Page " << s << "-" << d << "-" << p << "\n"
    << "description: A generated page with a few alternatives and features.\n";
  if (p % 7 == 0) o << "followup: false\n";
  // The modulo closes the links into a ring within one directory: p0 leads to p1, and p48 leads
  // back to p0 because 49 % 49 is 0.
  o << "alternatives:\n"
    << "  - name: Next\n    action: p" << (p + 1) % kPagesPerDir << "\n"
    << "    consequence: [one, two]\n"
    << "  - name: Record\n    record_as: orders\n"
    << "    self_transition: {bucket: orders, to: cancelled, label: Cancel}\n"
    << "    features:\n"
    << "      - name: Desk\n        color: blue\n"
    << "        resource:\n          source: {kind: kv, bucket: orders}\n"
    << "          requires_group: staff\n          jq: '[.[] | .state]'\n"
    << "          transitions:\n            - {from: open, to: confirmed, label: Confirm}\n"
    << "            - {from: confirmed, to: shipped, label: Ship}\n"
    << "        requirements:\n          - name: email\n            label: E-mail\n"
    << "          - name: pick\n            type: select\n"
    << "            resource: {source: [gitea_releases, acme, tool], public: true}\n"
    << "          - name: size\n            bind: {field: pick, resource: {source: {kind: url, "
       "url: "
       "'https://api.example/{x}'}}}\n"
    << "  - name: Detail\n    action: '/s" << s << "/d" << d << "/{item.slug}'\n";
  return o.str();
}

const fs::path& site() {
  static const fs::path root = [] {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array,
    // not a pointer to a literal.
    char pattern[] = "/tmp/ventrel-bench-site-XXXXXX";
    const fs::path dir = mkdtemp(pattern);
    // Each stream here is a temporary destroyed at the end of its statement, which flushes and
    // closes the file before a benchmark reads it.
    std::ofstream(dir / "aggregates.yaml")
        << "aggregates:\n  - bucket: orders\n    initial: open\n"
           "    states:\n      open: {event: placed}\n"
           "      confirmed: {event: confirmed}\n"
           "      shipped: {event: shipped}\n"
           "      cancelled: {event: cancelled}\n"
           "    transitions:\n      open: [confirmed, cancelled]\n"
           "      confirmed: [shipped, cancelled]\n";
    std::ofstream(dir / "site.yaml") << "title: Bench\n";
    for (int s = 0; s < kSections; ++s) {
      std::ofstream(dir / "questions" / "_section.yaml");
      for (int d = 0; d < kSubsections; ++d) {
        const fs::path sub =
            dir / "questions" / ("s" + std::to_string(s)) / ("d" + std::to_string(d));
        fs::create_directories(sub);
        std::ofstream(sub / "_section.yaml")
            << "qualifies: members\nresponsible: {name: R, contact: r}\n";
        std::ofstream(sub / "[slug].yaml")
            << "name: Detail\nalternatives:\n  - name: Back\n    action: p0\n";
        for (int p = 0; p < kPagesPerDir; ++p)
          std::ofstream(sub / ("p" + std::to_string(p) + ".yaml")) << page(s, d, p);
      }
    }
    // Opening truncates, so this line is all the top section file holds in the finished site. The
    // page it names is p0.yaml of s0/d0, written in the first pass of the loops.
    std::ofstream(dir / "questions" / "_section.yaml") << "requires_chain: /s0/d0/p0\n";
    return dir;
  }();
  return root;
}

void BM_BareLibyamlParse(benchmark::State& state) {
  const std::string questions = (site() / "questions").string();
  std::size_t events = 0;
  for (auto _ : state) events += bench::lean_floor(questions).events;
  benchmark::DoNotOptimize(events);
}

void BM_FullLocalCheck(benchmark::State& state) {
  const fs::path questions = site() / "questions";
  std::size_t count = 0;
  for (auto _ : state) {
    auto catalogue = ventrel::content::load_questions_from_dir(questions);
    auto schemas = ventrel::content::load_aggregates_from_dir(questions);
    auto site_config = ventrel::content::load_site_from_dir(questions);
    // The catalogue's own message is read only when the catalogue failed; the other failures share
    // a fixed text. The return is needed because SkipWithError does not leave a range-based
    // benchmark loop by itself.
    if (!catalogue || !schemas || !site_config || !site_config->validate()) {
      state.SkipWithError(catalogue ? "load failed" : catalogue.error().message.c_str());
      return;
    }
    const auto all = ventrel::content::with_builtin_aggregates(std::move(*schemas));
    if (auto s = ventrel::content::validate_questions(*catalogue, all); !s) {
      state.SkipWithError(s.error().message.c_str());
      return;
    }
    count += catalogue->size();
  }
  benchmark::DoNotOptimize(count);
}

BENCHMARK(BM_BareLibyamlParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FullLocalCheck)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
