// ventrel-audit: checks the answers, event histories and chain nodes in NATS against each
// other for the buckets a site's content names, and with --repair mends what is safe to mend.
// A program of its own rather than a mode of the server: it reads the whole store once and
// ends, runs beside serving hosts without taking their settings or their port, and reports
// through its exit status.

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ventrel/audit/audit.hpp"
#include "ventrel/content/check.hpp"
#include "ventrel/nats/client.hpp"
#include "ventrel/support/time.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: ventrel-audit (--path <questions-dir> | --repo <gitea-url> [--branch main]\n"
    "                     [--subdir questions]) [--nats URL[,URL...]] [--nats-timeout-ms MS]\n"
    "                     [--settle-ms MS] [--repair | --each-leader]\n"
    "Reads every answer, event history and chain node of the buckets the content names and\n"
    "prints one line per finding. --repair brings stored answers up to their event history;\n"
    "everything else stays reported. --each-leader makes every node of a cluster lead the\n"
    "streams in turn and audits the copies it holds (writes pause while leaders change).\n"
    "Records written within --settle-ms (default 30000) are not judged.\n"
    "Options fall back to VENTREL_PATH, VENTREL_REPO, VENTREL_BRANCH,\n"
    "VENTREL_SUBDIR, VENTREL_NATS_URL and VENTREL_NATS_TIMEOUT_MS.\n"
    "Exit status: 0 nothing found (or everything found repaired), 1 findings remain,\n"
    "2 the audit could not run.";

// Only content has to be named: parse_options returns an error rather than leave it at its
// default.
struct Options {
  ventrel::content::ContentSource content;
  std::string nats_url = "nats://127.0.0.1:4222";
  std::chrono::milliseconds nats_timeout{10000};
  std::int64_t settle_ms = 30000;
  bool repair = false;
  bool each_leader = false;
};

// Accepts a whole non-negative number with nothing around it: "30000" passes, "30s" fails because
// parsing stops before the s, and "-5" fails the sign test. After a refusal out may already be
// overwritten, with 30 for "30s", so callers must not go on with it.
bool parse_number(std::string_view text, std::int64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc{} && end == text.data() + text.size() && out >= 0;
}

// The options, or the line that says what is wrong with them.
std::expected<Options, std::string> parse_options(const std::vector<std::string_view>& args) {
  // One row per option that takes a value. The table feeds both the environment lookup and the
  // test for known arguments, so a new option needs a row here and a value() read below. The two
  // flags are matched separately and have no variable.
  static constexpr std::pair<std::string_view, const char*> kNames[] = {
      {"--path", "VENTREL_PATH"},           {"--repo", "VENTREL_REPO"},
      {"--branch", "VENTREL_BRANCH"},       {"--subdir", "VENTREL_SUBDIR"},
      {"--nats", "VENTREL_NATS_URL"},       {"--nats-timeout-ms", "VENTREL_NATS_TIMEOUT_MS"},
      {"--settle-ms", "VENTREL_SETTLE_MS"},
  };
  // Environment values go in first and the command line overwrites them; of a repeated option the
  // last value stays. The keys are views into kNames or argv, which both outlive the map.
  std::map<std::string_view, std::string> given;
  for (const auto& [option, variable] : kNames)
    if (const char* value = std::getenv(variable)) given[option] = value;
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--repair" || args[i] == "--each-leader") {
      (args[i] == "--repair" ? options.repair : options.each_leader) = true;
      continue;
    }
    bool known = false;
    for (const auto& [option, variable] : kNames) known |= option == args[i];
    if (!known) return std::unexpected("unknown argument: " + std::string(args[i]));
    if (i + 1 == args.size()) return std::unexpected("missing value after " + std::string(args[i]));
    given[args[i]] = std::string(args[i + 1]);
    ++i;
  }
  // An empty value counts as not given, yet still replaces the environment's: with VENTREL_PATH
  // set, --path "" --repo URL selects the repository. The pointer leads into the map, so given
  // must not change while it is in use.
  const auto value = [&](std::string_view option) -> const std::string* {
    const auto it = given.find(option);
    return it == given.end() || it->second.empty() ? nullptr : &it->second;
  };
  // The test does not ask where a value came from, so a path from VENTREL_PATH beats a --repo
  // typed on the command line.
  if (const auto* path = value("--path")) {
    options.content = ventrel::content::Directory{*path};
  } else if (const auto* repo = value("--repo")) {
    ventrel::content::RepositoryBranch branch{*repo};
    if (const auto* v = value("--branch")) branch.branch = *v;
    if (const auto* v = value("--subdir")) branch.subdir = *v;
    options.content = std::move(branch);
  } else {
    return std::unexpected("no content given: use --path or --repo");
  }
  if (const auto* v = value("--nats")) options.nats_url = *v;
  if (const auto* v = value("--settle-ms"); v && !parse_number(*v, options.settle_ms))
    return std::unexpected("invalid --settle-ms " + *v);
  // Zero is refused here though --settle-ms takes it; the upper end, 600000 ms, is ten minutes.
  if (const auto* v = value("--nats-timeout-ms")) {
    std::int64_t ms = 0;
    if (!parse_number(*v, ms) || ms == 0 || ms > 600000)
      return std::unexpected("invalid --nats-timeout-ms " + *v);
    options.nats_timeout = std::chrono::milliseconds(ms);
  }
  // A copy that diverged shows findings that are its own: repairing from it would spread them.
  if (options.repair && options.each_leader)
    return std::unexpected("--repair and --each-leader cannot be combined");
  return options;
}

// Audits the store as the current leaders hold it and prints the findings and a summary, each
// line after `label`; 1 when findings remain, 0 when none do, 2 when the store cannot be read.
int audit_once(const ventrel::nats::Client& client, const ventrel::audit::Layout& layout,
               const Options& options, const std::string& label) {
  const auto report = ventrel::audit::audit_store(
      client, layout, {options.repair, options.settle_ms, ventrel::time::now_ms});
  if (!report) {
    std::cerr << label << "reading the store: " << report.error().message << '\n';
    return 2;
  }
  for (const auto& finding : report->findings)
    std::cout << label << ventrel::audit::finding_line(finding) << '\n';
  // What is not unrepaired was repaired: 5 findings with 2 unrepaired print as 5 finding(s), 3
  // repaired, and the status is 1 because 2 remain.
  const auto repaired = report->findings.size() - report->unrepaired();
  std::cout << label << "audited " << report->answers << " answer(s), " << report->histories
            << " event history(ies) and " << report->nodes << " chain node(s) in "
            << layout.buckets.size() << " bucket(s): " << report->findings.size() << " finding(s)";
  if (options.repair) std::cout << ", " << repaired << " repaired";
  if (report->unsettled > 0)
    std::cout << "; " << report->unsettled << " written in the last " << options.settle_ms
              << " ms not judged";
  std::cout << '\n';
  return report->unrepaired() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  // Looked for before parsing, so --help works with no content named, and even where an option
  // would take it as its value, as in --path --help.
  for (const auto arg : args)
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage << '\n';
      return 0;
    }
  const auto options = parse_options(args);
  if (!options) {
    std::cerr << options.error() << '\n' << kUsage << '\n';
    return 2;
  }
  // Content comes before the connection: the layout of what to audit is derived from it, and
  // content that fails to load or check ends the run before NATS is contacted.
  const auto checked = ventrel::content::load_checked(options->content);
  if (!checked) {
    std::cerr << ventrel::content::report_line(checked.error()) << '\n';
    return 2;
  }
  ventrel::nats::ConnectOptions connect;
  connect.timeout = options->nats_timeout;
  const auto client = ventrel::nats::connect(options->nats_url, connect);
  if (!client) {
    std::cerr << "cannot connect to NATS at " << options->nats_url << ": " << client.error().message
              << '\n';
    return 2;
  }
  const auto layout = ventrel::audit::layout_of(checked->catalogue, checked->schemas);
  if (!options->each_leader) return audit_once(*client, layout, *options, "");
  const auto copies = ventrel::audit::event_copies(*client);
  if (!copies) {
    std::cerr << copies.error().message << '\n';
    return 2;
  }
  // With no copies the loop below would not run and the status would stay 0, which reads as an
  // audit that found nothing; hence 2.
  if (copies->empty()) {
    std::cerr << "EVENTS has one copy: nothing to step through; audit without --each-leader\n";
    return 2;
  }
  // Statuses grow with severity, so the maximum keeps the worst: nodes giving 0, 1 and 0 end in 1.
  // A store that cannot be read under one leader counts as 2 and the loop goes on, while a failed
  // change of leader ends the run at once, with the findings of earlier nodes already printed.
  int status = 0;
  for (const auto& node : *copies) {
    if (auto led = ventrel::audit::lead_from(*client, layout, node, std::chrono::seconds(60));
        !led) {
      std::cerr << led.error().message << '\n';
      return 2;
    }
    status = std::max(status, audit_once(*client, layout, *options, node + " leading: "));
  }
  return status;
}
