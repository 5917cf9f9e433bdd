/*
 * Turns the configuration file, the environment and the command line into one checked Options
 * value, and prints such a value back in the form of a configuration file. parse_options first
 * gathers raw text by option name in one map, where a later source overwrites an earlier one, and
 * converts it to typed settings once the sources are merged. A second map remembers which values
 * still come from the file, so that an error can name the line. The first error found ends the
 * parse as a UsageError. The keys of both maps are views, so the text behind them must outlive the
 * parse.
 */
#include "host/options.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>

#include "ventrel/support/yaml.hpp"

namespace host {

namespace {

// Environment first, so that the command line overrides it.
constexpr std::pair<std::string_view, const char*> kNames[] = {
    {"--path", "VENTREL_PATH"},
    {"--repo", "VENTREL_REPO"},
    {"--branch", "VENTREL_BRANCH"},
    {"--subdir", "VENTREL_SUBDIR"},
    {"--nats", "VENTREL_NATS_URL"},
    {"--replicas", "VENTREL_REPLICAS"},
    {"--nats-creds", "VENTREL_NATS_CREDS"},
    {"--nats-nkey-seed", "VENTREL_NATS_NKEY_SEED"},
    {"--nats-user-password-file", "VENTREL_NATS_USER_PASSWORD_FILE"},
    {"--nats-tls-ca", "VENTREL_NATS_TLS_CA"},
    {"--nats-tls-cert", "VENTREL_NATS_TLS_CERT"},
    {"--nats-tls-key", "VENTREL_NATS_TLS_KEY"},
    {"--listen", "VENTREL_LISTEN"},
    {"--gitea-base", "VENTREL_GITEA_BASE"},
    {"--public-url", "VENTREL_PUBLIC_URL"},
    {"--workers", "VENTREL_WORKERS"},
    {"--queue-limit", "VENTREL_QUEUE_LIMIT"},
    {"--max-connections", "VENTREL_MAX_CONNECTIONS"},
    {"--max-connections-per-client", "VENTREL_MAX_CONNECTIONS_PER_CLIENT"},
    {"--header-timeout-ms", "VENTREL_HEADER_TIMEOUT_MS"},
    {"--body-timeout-ms", "VENTREL_BODY_TIMEOUT_MS"},
    {"--idle-timeout-ms", "VENTREL_IDLE_TIMEOUT_MS"},
    {"--grace-ms", "VENTREL_GRACE_MS"},
    {"--max-form-pairs", "VENTREL_MAX_FORM_PAIRS"},
    {"--nats-timeout-ms", "VENTREL_NATS_TIMEOUT_MS"},
    {"--session-timeout-ms", "VENTREL_SESSION_TIMEOUT_MS"},
    {"--nats-start-wait-ms", "VENTREL_NATS_START_WAIT_MS"},
    {"--access-log", "VENTREL_ACCESS_LOG"},
    {"--fetch-timeout-ms", "VENTREL_FETCH_TIMEOUT_MS"},
    {"--fetch-max-bytes", "VENTREL_FETCH_MAX_BYTES"},
    {"--extra-ca-file", "VENTREL_EXTRA_CA_FILE"},
    {"--jq-workers", "VENTREL_JQ_WORKERS"},
    {"--jq-timeout-ms", "VENTREL_JQ_TIMEOUT_MS"},
    {"--jq-memory-mib", "VENTREL_JQ_MEMORY_MIB"},
    {"--jq-max-output-bytes", "VENTREL_JQ_MAX_OUTPUT_BYTES"},
    {"--jq-worker", "VENTREL_JQ_WORKER"},
    {"--max-transition-items", "VENTREL_MAX_TRANSITION_ITEMS"},
    {"--max-file-bytes", "VENTREL_MAX_FILE_BYTES"},
    {"--load-threads", "VENTREL_LOAD_THREADS"},
    {"--fetches", "VENTREL_FETCHES"},
    {"--session-ttl", "VENTREL_SESSION_TTL"},
    {"--oidc-issuer", "VENTREL_OIDC_ISSUER"},
    {"--oidc-client-id", "VENTREL_OIDC_CLIENT_ID"},
    {"--oidc-client-secret-file", "VENTREL_OIDC_CLIENT_SECRET_FILE"},
    {"--oidc-scopes", "VENTREL_OIDC_SCOPES"},
    {"--oidc-groups-claim", "VENTREL_OIDC_GROUPS_CLAIM"},
    {"--signing-key-file", "VENTREL_SIGNING_KEY_FILE"},
    {"--watch", "VENTREL_WATCH"},
    {"--max-response-bytes", "VENTREL_MAX_RESPONSE_BYTES"},
    {"--attempts-per-client", "VENTREL_ATTEMPTS_PER_CLIENT"},
    {"--attempts-per-answer", "VENTREL_ATTEMPTS_PER_ANSWER"},
    {"--attempts-window", "VENTREL_ATTEMPTS_WINDOW"},
    {"--io-threads", "VENTREL_IO_THREADS"},
    {"--trusted-proxy", "VENTREL_TRUSTED_PROXY"},
    {"--fetch-concurrency", "VENTREL_FETCH_CONCURRENCY"},
    {"--fetch-queue-limit", "VENTREL_FETCH_QUEUE_LIMIT"},
    {"--max-list-entries", "VENTREL_MAX_LIST_ENTRIES"},
    {"--max-list-bytes", "VENTREL_MAX_LIST_BYTES"},
    {"--list-views", "VENTREL_LIST_VIEWS"},
    {"--nats-connections", "VENTREL_NATS_CONNECTIONS"},
};

// The table's own spelling of an option, or empty when there is none.
std::string_view known_option(std::string_view name) {
  // Returns the literal from the table, not the argument, so the result outlives a temporary name.
  // "--config", "--print-config", "--help" and "--version" are not in the table and give an empty
  // view.
  for (const auto& [option, variable] : kNames)
    if (option == name) return option;
  return {};
}

// 1048576 bytes. A file of exactly this size is accepted, one byte more is refused.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

// Where each value read from the configuration file stands, for the messages about it.
using Origins = std::map<std::string_view, std::string>;

// Reads the file's `name: value` entries into `given`; a value may be a list, joined with
// commas as the command line takes several values.
std::optional<UsageError> read_config(const std::string& path, std::string_view text,
                                      std::map<std::string_view, std::string>& given,
                                      Origins& origins) {
  namespace yaml = ventrel::yaml;
  const auto line_of = [&](const yaml::Node& node) {
    return path + ":" + std::to_string(node.mark.line + 1) + ": ";
  };
  auto doc = yaml::Document::parse(text);
  if (!doc) {
    // A file of comments alone holds no document: nothing is set.
    if (doc.error().message.starts_with("EOF while parsing a value")) return std::nullopt;
    return UsageError{"reading " + path + ": " + doc.error().message};
  }
  const auto& root = doc->root();
  if (yaml::is_null(root)) return std::nullopt;  // only comments
  if (root.kind != yaml::Kind::Mapping)
    return UsageError{line_of(root) + "expected a mapping of option names to values"};
  // A mapping's children alternate between key and value, so entry n has its key at 2n and its
  // value at 2n + 1.
  for (std::uint32_t i = 0; i < root.count; i += 2) {
    const auto& key = doc->child(root, i);
    const auto& value = doc->child(root, i + 1);
    if (key.kind != yaml::Kind::Scalar) return UsageError{line_of(key) + "expected an option name"};
    const std::string name(key.text);
    // Caught before the lookup, which would merely call the key unknown, so that the message can
    // say where the secret belongs.
    if (name == "oidc-client-secret")
      return UsageError{line_of(key) +
                        "oidc-client-secret is not accepted here: put the secret in a file "
                        "readable only by the server and name it with oidc-client-secret-file"};
    // File keys are written without the leading dashes. The argument is a temporary string, so the
    // maps below must be keyed by the returned view and not by this one.
    const auto option = known_option("--" + name);
    if (option.empty() || name == "config") return UsageError{line_of(key) + "unknown key " + name};
    // The file is read before the other sources, so an entry here can only come from an earlier
    // line of the same file.
    if (origins.contains(option)) return UsageError{line_of(key) + "duplicate key " + name};
    std::string joined;
    if (value.kind == yaml::Kind::Scalar) {
      // A key with no value is stored as empty text rather than skipped. It therefore counts as
      // given: "path:" is treated later as no path, while "workers:" is refused as an invalid
      // number.
      if (!yaml::is_null(value)) joined = std::string(value.text);
    } else if (value.kind == yaml::Kind::Sequence) {
      for (std::uint32_t j = 0; j < value.count; ++j) {
        const auto& item = doc->child(value, j);
        if (item.kind != yaml::Kind::Scalar)
          return UsageError{line_of(item) + name + ": expected a value or a list of values"};
        // The list [a, b] becomes "a,b", the same text that the command line would carry.
        if (!joined.empty()) joined += ',';
        joined += item.text;
      }
    } else {
      return UsageError{line_of(value) + name + ": expected a value or a list of values"};
    }
    given[option] = std::move(joined);
    // Kept ready as a prefix, for example "path:3: workers: ", which parse_options puts before its
    // own message.
    origins[option] = line_of(key) + name + ": ";
  }
  return std::nullopt;
}

// True if the whole text is one number that fits the type of `out`. "12x" fails because parsing
// stops at the x, and so does a leading space or plus sign. `out` may already have been written
// when this returns false, as with the 12 here, so a caller must not use it then.
bool parse_number(std::string_view text, auto& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

// Reads a whole number and a one-letter unit: "15m" gives 15 * 60 = 900 seconds. The unit is
// required, so "900" is refused, as are zero, negative counts and combinations such as "1h30m".
std::optional<std::chrono::seconds> parse_duration(std::string_view text) {
  // The shortest valid text is one digit and a unit.
  if (text.size() < 2) return std::nullopt;
  std::int64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return std::nullopt;
  }
  std::int64_t count = 0;
  // The count is signed, so "-5m" parses as a number and has to be refused by its value.
  if (!parse_number(text.substr(0, text.size() - 1), count) || count <= 0) return std::nullopt;
  // Beyond ten years a lifetime is a mistake, and its nanoseconds would not fit in 64 bits.
  if (count > 3650 * 86400 / unit) return std::nullopt;
  // The limit was tested by division, before this product, so the product cannot overflow. For
  // days the limit is 315360000 / 86400 = 3650: "3650d" passes and "3651d" does not.
  return std::chrono::seconds(count * unit);
}

// Lists the names in table order. The views point at string literals and stay valid for the life
// of the program.
std::vector<std::string_view> option_names() {
  std::vector<std::string_view> names;
  for (const auto& [option, variable] : kNames) names.push_back(option);
  return names;
}

std::expected<std::string, std::string> read_config_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open the configuration file " + path);
  // Asks for one byte more than allowed, which tells a file at the limit from a longer one without
  // reading the rest of it.
  std::string text(kMaxConfigBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the end and fail bits on the normal path, so bad() is
  // tested here and gcount() gives the real length.
  if (in.bad()) return std::unexpected("cannot read the configuration file " + path);
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxConfigBytes)
    return std::unexpected("the configuration file " + path + " is larger than 1 MiB");
  return text;
}

// Goes over the arguments twice. The first pass looks for help, version and the path of the
// configuration file, which must be known before values are merged; the second stores the values,
// after the file and the environment, so that they win. Checks and conversions follow on the
// merged result, so a value that was overridden is not checked.
ParsedOptions parse_options(std::span<const std::string_view> args,
                            std::optional<std::string> (*env)(const char* name),
                            ReadFile read_file) {
  // Lowest first: the file, then the environment, then the command line.
  std::map<std::string_view, std::string> given;
  Origins origins;
  bool print = false;
  // The starting value, replaced by --config on the command line. If --config is repeated, the
  // last one counts.
  std::optional<std::string> config_path = env("VENTREL_CONFIG");
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Answered before the configuration file is opened, so help and version work even if that file
    // is missing or broken.
    if (args[i] == "--help" || args[i] == "-h") return ShowHelp{};
    if (args[i] == "--version") return ShowVersion{};
    if (args[i] == "--print-config") {
      print = true;
    } else if (args[i] == "--config") {
      if (i + 1 == args.size()) return UsageError{"missing value after --config"};
      config_path = std::string(args[++i]);
    } else if (!known_option(args[i]).empty() && args[i] != "--watch") {
      // Without this step a value that looks like an option would be taken for one: in "--path
      // --help" the second word is the path. Unknown arguments are passed over here and refused in
      // the second pass.
      ++i;  // its value, read below (--watch is a switch and has none)
    }
  }
  // An empty path means no file, so an empty --config switches off the one named by
  // VENTREL_CONFIG.
  if (config_path && !config_path->empty()) {
    auto text = read_file(*config_path);
    if (!text) return UsageError{text.error()};
    if (auto error = read_config(*config_path, *text, given, origins)) return *error;
  }
  // A variable that is set but empty still replaces the file's value. The origin goes with it, or
  // a later error would blame a line whose value is no longer in use.
  for (const auto& [option, variable] : kNames)
    if (auto value = env(variable)) {
      given[option] = std::move(*value);
      origins.erase(option);
    }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--print-config") continue;
    // Handled in the first pass, which also made sure that a value follows; here both words are
    // skipped.
    if (args[i] == "--config") {
      ++i;
      continue;
    }
    const bool known = !known_option(args[i]).empty();
    // Refused by name in both spellings, ahead of the general messages for unknown arguments, to
    // point at the two accepted ways. The value is not repeated.
    if (args[i] == "--oidc-client-secret" || args[i].starts_with("--oidc-client-secret="))
      return UsageError{
          "--oidc-client-secret is not accepted: command lines are visible to every local user; "
          "use VENTREL_OIDC_CLIENT_SECRET or --oidc-client-secret-file"};
    // What follows "=" may be a secret (a URL's password): it is never repeated.
    if (const auto equals = args[i].find('=');
        !known && args[i].starts_with("--") && equals != std::string_view::npos)
      return UsageError{"unknown argument: " + std::string(args[i].substr(0, equals)) +
                        "=...: give the value as the next argument"};
    if (!known) return UsageError{"unknown argument: " + std::string(args[i])};
    if (args[i] == "--watch") {  // a switch: it takes no value
      // Stored as text like the rest, so the switch and the variable VENTREL_WATCH are read by the
      // same code below.
      given[args[i]] = "on";
      continue;
    }
    if (i + 1 == args.size()) return UsageError{"missing value after " + std::string(args[i])};
    // A repeated option overwrites itself: "--workers 2 --workers 8" gives 8. The next word is
    // taken as the value whatever it looks like, in step with the first pass.
    given[known_option(args[i])] = std::string(args[i + 1]);
    origins.erase(known_option(args[i]));
    ++i;
  }

  // From here on the sources are merged. An option that none of them gave keeps the default from
  // Options.
  Options options;
  options.print_config = print;
  // A bad value from the file names the file, the line and the key.
  const auto at = [&](std::string_view option, UsageError error) {
    // Adds the file's position only while the file's value is still the one in use; the other
    // sources had their origins erased when they overwrote it.
    if (const auto it = origins.find(option); it != origins.end())
      error.message = it->second + error.message;
    return error;
  };
  // Gives null for an option that no source set, which differs from one set to empty text. The
  // pointer leads into `given`, which is not changed after this point.
  const auto value = [&](std::string_view option) -> const std::string* {
    const auto it = given.find(option);
    return it == given.end() ? nullptr : &it->second;
  };
  const auto* path = value("--path");
  const auto* repo = value("--repo");
  // A path wins over a repository, and --repo, --branch and --subdir are then ignored without an
  // error. An empty path counts as none, so an empty VENTREL_PATH lets --repo take effect over a
  // path from the file.
  if (path && !path->empty()) {
    options.content = ventrel::content::Directory{*path};
  } else if (repo && !repo->empty()) {
    ventrel::content::RepositoryBranch branch{*repo};
    if (const auto* v = value("--branch")) branch.branch = *v;
    if (const auto* v = value("--subdir")) branch.subdir = *v;
    options.content = std::move(branch);
  } else {
    return UsageError{"no content given: use --path or --repo"};
  }
  if (const auto* v = value("--nats")) options.nats_url = *v;
  auto& security = options.nats_security;
  // Pairs each option with a pointer to its field, so one loop fills the six settings. An empty
  // value clears the field, which the checks below read as not given.
  for (const auto& [option, field] : {std::pair{"--nats-creds", &security.creds},
                                      {"--nats-nkey-seed", &security.nkey_seed},
                                      {"--nats-user-password-file", &security.user_password},
                                      {"--nats-tls-ca", &security.tls_ca},
                                      {"--nats-tls-cert", &security.tls_cert},
                                      {"--nats-tls-key", &security.tls_key}})
    if (const auto* v = value(option)) *field = *v;
  // The flags add up as 0 or 1: credentials and a seed together make 2 and are refused, while none
  // at all is accepted.
  if (!security.creds.empty() + !security.nkey_seed.empty() + !security.user_password.empty() > 1)
    return UsageError{
        "--nats-creds, --nats-nkey-seed and --nats-user-password-file exclude each other: give "
        "one"};
  // The two flags differ exactly when one of the pair is given without the other.
  if (security.tls_cert.empty() != security.tls_key.empty())
    return UsageError{"--nats-tls-cert and --nats-tls-key go together"};
  if (const auto* v = value("--gitea-base")) options.gitea_base = *v;
  if (const auto* v = value("--public-url")) options.public_url = *v;
  if (const auto* v = value("--listen")) {
    // Searched from the end, because an IPv6 host contains colons itself and the port follows the
    // last one. An empty host is refused, and so is a port that is not a number in range.
    const auto colon = v->rfind(':');
    if (colon == std::string::npos || colon == 0 ||
        !parse_number(std::string_view(*v).substr(colon + 1), options.listen_port))
      return at("--listen", UsageError{"invalid --listen address " + *v + ": expected HOST:PORT"});
    options.listen_host = v->substr(0, colon);
    // Takes the brackets off an IPv6 host, leaving the bare address. print_config puts them back.
    if (options.listen_host.size() > 2 && options.listen_host.front() == '[' &&
        options.listen_host.back() == ']')
      options.listen_host = options.listen_host.substr(1, options.listen_host.size() - 2);
  }
  // Positive whole numbers, each at most `max`.
  const auto positive = [&](std::string_view option, std::uint64_t max,
                            auto&& store) -> std::optional<UsageError> {
    // An option that was not given is no error and leaves its default alone.
    const auto* v = value(option);
    if (v == nullptr) return std::nullopt;
    std::uint64_t number = 0;
    // Zero is refused even where Options uses 0 to mean "one per core": that choice is made by
    // leaving the option out.
    if (!parse_number(*v, number) || number == 0 || number > max)
      return at(option, UsageError{"invalid " + std::string(option) + " " + *v +
                                   ": expected a number from 1 to " + std::to_string(max)});
    // Reached only with a number in range, so the callbacks below may narrow it without checking.
    store(number);
    return std::nullopt;
  };
  using std::chrono::milliseconds;
  // Every entry runs while the array is built, so good values are stored even if another is bad.
  // The upper limits keep the narrowing casts lossless: 3,600,000 milliseconds, for example, fits
  // in 32 bits. Memory is given in MiB and stored in bytes, so 256 becomes 256 << 20 = 268435456.
  const std::optional<UsageError> errors[] = {
      // JetStream keeps at most five copies of a stream.
      positive("--replicas", 5, [&](auto n) { options.replicas = static_cast<int>(n); }),
      positive("--workers", 4096, [&](auto n) { options.workers = static_cast<unsigned>(n); }),
      positive("--io-threads", 1024,
               [&](auto n) { options.io_threads = static_cast<unsigned>(n); }),
      positive("--queue-limit", 1'000'000, [&](auto n) { options.queue_limit = n; }),
      positive("--max-connections", 1'000'000, [&](auto n) { options.max_connections = n; }),
      positive("--max-connections-per-client", 1'000'000,
               [&](auto n) { options.max_connections_per_client = n; }),
      positive("--header-timeout-ms", 3'600'000,
               [&](auto n) { options.header_timeout_ms = static_cast<std::uint32_t>(n); }),
      positive("--body-timeout-ms", 3'600'000,
               [&](auto n) { options.body_timeout_ms = static_cast<std::uint32_t>(n); }),
      positive("--idle-timeout-ms", 3'600'000,
               [&](auto n) { options.idle_timeout_ms = static_cast<std::uint32_t>(n); }),
      positive("--grace-ms", 3'600'000,
               [&](auto n) { options.grace_ms = static_cast<std::uint32_t>(n); }),
      positive("--max-form-pairs", 1'000'000, [&](auto n) { options.max_form_pairs = n; }),
      positive("--nats-timeout-ms", 600'000,
               [&](auto n) { options.nats_timeout_ms = static_cast<std::uint32_t>(n); }),
      positive("--session-timeout-ms", 600'000,
               [&](auto n) { options.session_timeout_ms = static_cast<std::uint32_t>(n); }),
      positive("--nats-start-wait-ms", 3'600'000,
               [&](auto n) { options.nats_start_wait_ms = static_cast<std::uint32_t>(n); }),
      positive("--fetch-timeout-ms", 3'600'000,
               [&](auto n) { options.fetch.timeout = milliseconds(n); }),
      positive("--fetch-max-bytes", std::uint64_t{1} << 32,
               [&](auto n) { options.fetch.max_body_bytes = n; }),
      positive("--fetch-concurrency", 4096,
               [&](auto n) { options.fetch_concurrency = static_cast<unsigned>(n); }),
      positive("--fetch-queue-limit", 1'000'000,
               [&](auto n) { options.fetch_queue_limit = static_cast<std::size_t>(n); }),
      positive("--max-list-entries", 100'000'000,
               [&](auto n) { options.list.max_entries = static_cast<std::size_t>(n); }),
      positive("--max-list-bytes", std::uint64_t{1} << 34,
               [&](auto n) { options.list.max_bytes = static_cast<std::size_t>(n); }),
      positive("--list-views", 4096,
               [&](auto n) { options.list.max_views = static_cast<std::size_t>(n); }),
      positive("--nats-connections", 64,
               [&](auto n) { options.nats_connections = static_cast<unsigned>(n); }),
      positive("--jq-workers", 256, [&](auto n) { options.jq.workers = static_cast<unsigned>(n); }),
      positive("--jq-timeout-ms", 600'000, [&](auto n) { options.jq.timeout = milliseconds(n); }),
      positive("--jq-memory-mib", 65'536,
               [&](auto n) { options.jq.memory_bytes = static_cast<std::size_t>(n) << 20; }),
      positive("--jq-max-output-bytes", std::uint64_t{1} << 31,
               [&](auto n) { options.jq.max_output_bytes = n; }),
      positive("--max-transition-items", 1'000'000,
               [&](auto n) { options.max_transition_items = static_cast<std::size_t>(n); }),
      positive("--max-response-bytes", std::uint64_t{1} << 30,
               [&](auto n) { options.max_response_bytes = static_cast<std::size_t>(n); }),
      positive("--attempts-per-client", 1'000'000,
               [&](auto n) { options.attempts.per_client = static_cast<std::uint32_t>(n); }),
      positive("--attempts-per-answer", 1'000'000,
               [&](auto n) { options.attempts.per_answer = static_cast<std::uint32_t>(n); }),
      positive("--max-file-bytes", std::uint64_t{1} << 40,
               [&](auto n) { options.load.max_file_bytes = static_cast<std::size_t>(n); }),
      positive("--load-threads", 1024,
               [&](auto n) { options.load.threads = static_cast<unsigned>(n); }),
      positive("--fetches", 1024, [&](auto n) { options.load.fetches = static_cast<unsigned>(n); }),
  };
  // With several bad numbers, the first in the order of the array is reported, whatever their
  // order on the command line.
  for (const auto& error : errors)
    if (error) return *error;
  if (const auto* v = value("--access-log")) {
    // The accepted words are matched exactly, so "ON" or "yes" is refused. Empty text counts as
    // off.
    if (*v == "on" || *v == "1" || *v == "true") {
      options.access_log = true;
    } else if (*v == "off" || *v == "0" || *v == "false" || v->empty()) {
      options.access_log = false;
    } else {
      return at("--access-log",
                UsageError{"invalid --access-log value " + *v + ": expected on or off"});
    }
  }
  if (const auto* v = value("--watch")) {
    if (*v == "on" || *v == "1" || *v == "true") {
      options.watch = true;
    } else if (!(*v == "off" || *v == "0" || *v == "false" || v->empty())) {
      return at("--watch",
                UsageError{"invalid VENTREL_WATCH value " + *v + ": expected on or off"});
    }
    // Needs options.content, so it must come after the choice between path and repository above.
    if (options.watch && !std::holds_alternative<ventrel::content::Directory>(options.content))
      return UsageError{"--watch needs --path: only a local directory can be watched"};
  }
  if (const auto* v = value("--trusted-proxy")) {
    // Cuts the text at its commas. For "a,b" the first round takes "a" and moves to 2, the second
    // finds no comma and takes the rest. A trailing comma is harmless and empty text gives no
    // proxies, but an empty entry between two commas is refused, and so is a space after one.
    for (std::size_t start = 0; start < v->size();) {
      const auto comma = std::min(v->find(',', start), v->size());
      const auto address = v->substr(start, comma - start);
      unsigned char bytes[16];
      // inet_pton returns 1 only for a complete numeric address, so host names and ranges with a
      // prefix length are refused. The bytes are discarded; the text itself is kept.
      if (inet_pton(AF_INET, address.c_str(), bytes) != 1 &&
          inet_pton(AF_INET6, address.c_str(), bytes) != 1)
        return at("--trusted-proxy", UsageError{"invalid --trusted-proxy address " + address +
                                                ": expected IP addresses separated by commas"});
      options.trusted_proxies.push_back(address);
      start = comma + 1;
    }
  }
  if (const auto* v = value("--extra-ca-file")) options.fetch.extra_ca_file = *v;
  if (const auto* v = value("--jq-worker")) options.jq.worker_path = *v;
  if (const auto* v = value("--attempts-window")) {
    // Parsed into seconds, so "15m" is stored as 900.
    const auto window = parse_duration(*v);
    if (!window)
      return at("--attempts-window",
                UsageError{"invalid --attempts-window " + *v + ": expected a duration like 15m"});
    options.attempts.window = *window;
  }
  if (const auto* v = value("--session-ttl")) {
    const auto ttl = parse_duration(*v);
    if (!ttl)
      return at("--session-ttl",
                UsageError{"invalid --session-ttl " + *v + ": expected a duration like 14d"});
    options.session_ttl = *ttl;
  }
  // Setting the issuer turns on the sign-in checks below, so empty text must leave it unset.
  if (const auto* v = value("--oidc-issuer"); v && !v->empty()) options.oidc_issuer = *v;
  if (const auto* v = value("--oidc-client-id")) options.oidc_client_id = *v;
  if (const auto* v = value("--oidc-client-secret-file"); v && !v->empty())
    options.oidc_client_secret_file = *v;
  // Read straight from the environment because it is not in the table of options. An empty
  // variable counts as no secret.
  if (auto secret = env("VENTREL_OIDC_CLIENT_SECRET"); secret && !secret->empty())
    options.oidc_client_secret = std::move(*secret);
  if (const auto* v = value("--oidc-scopes")) options.oidc_scopes = *v;
  if (const auto* v = value("--oidc-groups-claim")) options.oidc_groups_claim = *v;
  if (const auto* v = value("--signing-key-file"); v && !v->empty()) options.signing_key_file = *v;
  if (options.oidc_issuer) {
    // These requirements hold only with an issuer; without one the other sign-in settings may be
    // given or left out freely.
    if (options.oidc_client_id.empty()) return UsageError{"--oidc-issuer needs --oidc-client-id"};
    if (options.public_url.empty())
      return UsageError{"--oidc-issuer needs --public-url: the provider sends visitors back there"};
    // The added spaces let one search match a whole word at either end: "openid email" becomes "
    // openid email " and is found, while "openidx" is not.
    const auto padded = " " + options.oidc_scopes + " ";
    if (padded.find(" openid ") == std::string::npos)
      return UsageError{"--oidc-scopes must include openid"};
  }
  return options;
}

namespace {

// A value as YAML reads it back: plain where that is unambiguous, else double-quoted.
std::string yaml_value(std::string_view text) {
  // Quotes text that begins with a character special to YAML, ends in a space or colon, or
  // contains ": ", " #" or a control character. A colon inside a word is fine, so "host:80" stays
  // plain, while a bracketed host is quoted. Empty text is quoted so that it stands as a value.
  const bool plain =
      !text.empty() && text.find_first_of("-?:,[]{}#&*!|>'\"%@` ") != 0 && text.back() != ' ' &&
      text.back() != ':' && text.find(": ") == std::string_view::npos &&
      text.find(" #") == std::string_view::npos &&
      std::ranges::none_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  if (plain) return std::string(text);
  std::string out = "\"";
  for (const char c : text) {
    // Made unsigned so that bytes of UTF-8 text, which are negative where char is signed, are not
    // taken for control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      // Two hex digits, high half first: byte 0x1b gives 1 and 11, written as \x1b.
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out + '"';
}

// A password or token in a URL's userinfo, replaced; each of several URLs.
std::string redact_urls(std::string_view urls) {
  std::string out;
  while (true) {
    // Without a further comma, substr takes the rest of the text, and the loop ends after that
    // URL.
    const auto comma = urls.find(',');
    auto url = urls.substr(0, comma);
    const auto scheme = url.find("://");
    const auto start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const auto at = url.find('@', start);
    // An @ counts only before the first slash after the scheme; later it belongs to the path. If
    // there is no slash, find gives npos, which is greater than the position of the @.
    if (at != std::string_view::npos && url.find('/', start) > at) {
      const auto colon = url.find(':', start);
      out += url.substr(0, start);
      // "user:password@" keeps the user; a lone token is the secret itself.
      if (colon != std::string_view::npos && colon < at)
        out += url.substr(start, colon - start + 1);
      // "user:pw@host" becomes "user:(redacted)@host", and "token@host" becomes "(redacted)@host".
      out += "(redacted)";
      out += url.substr(at);
    } else {
      out += url;
    }
    if (comma == std::string_view::npos) return out;
    out += ',';
    urls.remove_prefix(comma + 1);
  }
}

// Picks the largest unit that divides the duration exactly, so nothing is rounded: 1209600 seconds
// print as "14d", 5400 as "90m" and 61 as "61s". A lifetime given as "24h" therefore comes back as
// "1d", which parse_duration reads as the same length.
std::string duration_text(std::chrono::seconds duration) {
  const auto n = duration.count();
  if (n % 86400 == 0) return std::to_string(n / 86400) + "d";
  if (n % 3600 == 0) return std::to_string(n / 3600) + "h";
  if (n % 60 == 0) return std::to_string(n / 60) + "m";
  return std::to_string(n) + "s";
}

}  // namespace

// Writes one line for each setting under the names that read_config accepts, without dashes.
// Settings with no value to show become YAML comments that give the reason, so reading the output
// back leaves them at their defaults. A new option needs a line here as well as its entry in the
// table.
std::string print_config(const Options& options) {
  std::string out = "# ventrel-server: the effective settings\n";
  const auto line = [&](std::string_view name, std::string_view value) {
    out += std::string(name) + ": " + yaml_value(value) + "\n";
  };
  // The leading # keeps the line from being read as a key, and the text in parentheses from being
  // taken for its value.
  const auto unset = [&](std::string_view name, std::string_view why) {
    out += "# " + std::string(name) + ": (" + std::string(why) + ")\n";
  };
  const auto number = [&](std::string_view name, auto n) { line(name, std::to_string(n)); };
  if (const auto* dir = std::get_if<ventrel::content::Directory>(&options.content)) {
    line("path", dir->questions);
    // Matches parse_options, where the path wins and these three are ignored.
    for (const auto* name : {"repo", "branch", "subdir"}) unset(name, "not used: path is set");
  } else {
    const auto& repo = std::get<ventrel::content::RepositoryBranch>(options.content);
    unset("path", "not set");
    line("repo", repo.url);
    line("branch", repo.branch);
    line("subdir", repo.subdir);
  }
  // A password or token does not appear, so a printed URL that had one needs it put back before
  // use as a setting.
  line("nats", redact_urls(options.nats_url));
  number("replicas", options.replicas);
  number("nats-connections", options.nats_connections);
  const auto file = [&](std::string_view name, const std::string& path) {
    path.empty() ? unset(name, "not set") : line(name, path);
  };
  file("nats-creds", options.nats_security.creds);
  file("nats-nkey-seed", options.nats_security.nkey_seed);
  file("nats-user-password-file", options.nats_security.user_password);
  file("nats-tls-ca", options.nats_security.tls_ca);
  file("nats-tls-cert", options.nats_security.tls_cert);
  file("nats-tls-key", options.nats_security.tls_key);
  // A colon in the host marks an IPv6 address, which needs brackets to keep it apart from the
  // port.
  line("listen",
       (options.listen_host.find(':') != std::string::npos ? "[" + options.listen_host + "]"
                                                           : options.listen_host) +
           ":" + std::to_string(options.listen_port));
  options.gitea_base.empty() ? unset("gitea-base", "not set")
                             : line("gitea-base", options.gitea_base);
  options.public_url.empty() ? unset("public-url", "not set")
                             : line("public-url", options.public_url);
  number("workers", options.workers);
  // Printed as a comment because a plain 0 would be refused when read back: the option accepts 1
  // and up. The same holds for load-threads below.
  options.io_threads == 0 ? unset("io-threads", "one per core")
                          : number("io-threads", options.io_threads);
  if (options.trusted_proxies.empty()) {
    unset("trusted-proxy", "not set");
  } else {
    // Joins the addresses with commas into the form that --trusted-proxy takes, without the spaces
    // that its parser would refuse.
    std::string proxies;
    for (const auto& address : options.trusted_proxies)
      proxies += (proxies.empty() ? "" : ",") + address;
    line("trusted-proxy", proxies);
  }
  number("queue-limit", options.queue_limit);
  number("max-connections", options.max_connections);
  number("max-connections-per-client", options.max_connections_per_client);
  number("header-timeout-ms", options.header_timeout_ms);
  number("body-timeout-ms", options.body_timeout_ms);
  number("idle-timeout-ms", options.idle_timeout_ms);
  number("grace-ms", options.grace_ms);
  number("max-form-pairs", options.max_form_pairs);
  number("nats-timeout-ms", options.nats_timeout_ms);
  number("session-timeout-ms", options.session_timeout_ms);
  number("nats-start-wait-ms", options.nats_start_wait_ms);
  line("access-log", options.access_log ? "on" : "off");
  line("watch", options.watch ? "on" : "off");
  number("fetch-timeout-ms", options.fetch.timeout.count());
  number("fetch-max-bytes", options.fetch.max_body_bytes);
  // Left empty unless it was set, so the comment states the rule that applies instead of a number.
  options.fetch_concurrency ? number("fetch-concurrency", *options.fetch_concurrency)
                            : unset("fetch-concurrency", "half the workers");
  options.fetch_queue_limit ? number("fetch-queue-limit", *options.fetch_queue_limit)
                            : unset("fetch-queue-limit", "a quarter of the workers");
  number("max-list-entries", options.list.max_entries);
  number("max-list-bytes", options.list.max_bytes);
  number("list-views", options.list.max_views);
  options.fetch.extra_ca_file.empty() ? unset("extra-ca-file", "not set")
                                      : line("extra-ca-file", options.fetch.extra_ca_file);
  number("jq-workers", options.jq.workers);
  number("jq-timeout-ms", options.jq.timeout.count());
  // Undoes the shift made when the option was read, so the unit is MiB again.
  number("jq-memory-mib", options.jq.memory_bytes >> 20);
  number("jq-max-output-bytes", options.jq.max_output_bytes);
  options.jq.worker_path.empty() ? unset("jq-worker", "beside the program")
                                 : line("jq-worker", options.jq.worker_path);
  number("max-transition-items", options.max_transition_items);
  number("max-response-bytes", options.max_response_bytes);
  number("attempts-per-client", options.attempts.per_client);
  number("attempts-per-answer", options.attempts.per_answer);
  line("attempts-window", duration_text(options.attempts.window));
  number("max-file-bytes", options.load.max_file_bytes);
  options.load.threads == 0 ? unset("load-threads", "one per core")
                            : number("load-threads", options.load.threads);
  number("fetches", options.load.fetches);
  line("session-ttl", duration_text(options.session_ttl));
  if (options.oidc_issuer) {
    line("oidc-issuer", *options.oidc_issuer);
  } else {
    unset("oidc-issuer", "not set: sign-in is off");
  }
  options.oidc_client_id.empty() ? unset("oidc-client-id", "not set")
                                 : line("oidc-client-id", options.oidc_client_id);
  if (options.oidc_client_secret_file) {
    line("oidc-client-secret-file", *options.oidc_client_secret_file);
  } else {
    unset("oidc-client-secret-file", "not set");
  }
  // Reports that a secret is in use without showing it. It must stay a comment, since read_config
  // refuses this key.
  if (options.oidc_client_secret)
    unset("oidc-client-secret", "redacted; given in VENTREL_OIDC_CLIENT_SECRET");
  line("oidc-scopes", options.oidc_scopes);
  line("oidc-groups-claim", options.oidc_groups_claim);
  if (options.signing_key_file) {
    line("signing-key-file", *options.signing_key_file);
  } else {
    // Without a key file the signing key belongs to the process, which is what the printed reason
    // says.
    unset("signing-key-file", "not set: a key of the process's own");
  }
  return out;
}

}  // namespace host
