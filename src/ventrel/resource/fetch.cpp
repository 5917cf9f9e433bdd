#include "ventrel/resource/fetch.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include "ventrel/nats/key_value.hpp"
#include "ventrel/resource/fetch_gate.hpp"
#include "ventrel/resource/http_get.hpp"
#include "ventrel/resource/jq.hpp"
#include "ventrel/resource/listing.hpp"
#include "ventrel/resource/url_template.hpp"
#include "ventrel/support/utf8.hpp"

namespace ventrel::resource {

namespace {

// Takes the whole Result so that http_get can be nested directly in the call; a failed fetch keeps
// its own message and is never parsed.
Result<json::Value> parse_body(Result<std::string> body) {
  if (!body) return std::unexpected(std::move(body.error()));
  return parse_json(*body);
}

// The JSON text of a whole bucket's values, "[]" when nobody has written to it yet.
Result<std::string> list_bucket(const server::AppState& state, const std::string& bucket_name,
                                std::vector<Listings::Entry>* entries = nullptr) {
  auto found = nats::lookup_bucket(state.nats, bucket_name);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::string("[]");
  if (state.resources.listings)
    return state.resources.listings->list(**found, state.resources.list, entries);
  // Nothing kept: no view is made for a listing that is let go at once.
  auto limits = state.resources.list;
  limits.max_views = 0;
  Listings once;
  return once.list(**found, limits);
}

Result<json::Value> fetch_kv(const server::AppState& state, const std::string& bucket_name,
                             const OptionalText& key) {
  if (!key) {
    auto text = list_bucket(state, bucket_name);
    if (!text) return std::unexpected(std::move(text.error()));
    // Each value was read within the nesting limit; the array around them adds one level.
    try {
      return json::Value::parse(*text);
    } catch (const json::Value::exception& e) {
      return fail(std::string("internal: reading a listing back: ") + e.what());
    }
  }
  auto found = nats::lookup_bucket(state.nats, bucket_name);
  if (!found) return std::unexpected(std::move(found.error()));
  const auto& bucket = *found;
  if (!bucket) return fail("resource key not found");
  auto value = nats::get_value(*bucket, *key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return fail("resource key not found");
  return parse_json(**value);
}

// A place among the running fetches when the host bounds them; none needed otherwise.
Result<std::optional<FetchGate::Place>> enter_gate(const server::AppState& state,
                                                   std::chrono::steady_clock::time_point deadline) {
  if (!state.resources.gate) return std::nullopt;
  auto place = state.resources.gate->enter(deadline);
  if (!place) return std::unexpected(std::move(place.error()));
  return std::optional<FetchGate::Place>(std::move(*place));
}

// Gitea requests carry the server's token, so a visitor's parameters must not choose what
// it asks for (`sudo` acts as another user): only a listing's paging goes upstream, with
// the page size kept to Gitea's usual most.
constexpr unsigned long kGiteaMaxLimit = 50;

Result<Params> gitea_paging(const Params& params) {
  Params paging;
  for (const char* name : {"page", "limit"}) {
    const auto it = params.find(name);
    if (it == params.end()) continue;
    const std::string& value = it->second;
    const bool digits = !value.empty() && value.size() <= 9 &&
                        std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; });
    const unsigned long number = digits ? std::stoul(value) : 0;
    if (number == 0)
      return fail("gitea resource parameter " + std::string(name) +
                  " must be a whole number from 1 to 999999999");
    paging.emplace(name, std::string(name) == "limit" && number > kGiteaMaxLimit
                             ? std::to_string(kGiteaMaxLimit)
                             : std::to_string(number));
  }
  return paging;
}

Result<json::Value> fetch_gitea_listing(const server::AppState& state, std::string_view path,
                                        const Params& params) {
  auto paging = gitea_paging(params);
  if (!paging) return std::unexpected(std::move(paging.error()));
  return fetch_gitea_json(state, path, *paging);
}

Result<json::Value> fetch_raw(const server::AppState& state, const content::ResourceSpec& spec,
                              const Params& params) {
  using Source = content::ResourceSource;
  return std::visit(
      [&](const auto& source) -> Result<json::Value> {
        using T = std::decay_t<decltype(source)>;
        if constexpr (std::is_same_v<T, Source::Kv>) {
          return fetch_kv(state, source.bucket, spec.key);
        } else if constexpr (std::is_same_v<T, Source::GiteaStarred>) {
          return fetch_gitea_listing(state, "/api/v1/users/" + source.username + "/starred",
                                     params);
        } else if constexpr (std::is_same_v<T, Source::GiteaOrgRepos>) {
          return fetch_gitea_listing(state, "/api/v1/orgs/" + source.org + "/repos", params);
        } else if constexpr (std::is_same_v<T, Source::GiteaReleases>) {
          return fetch_gitea_listing(
              state, "/api/v1/repos/" + source.owner + "/" + source.repo + "/releases", params);
        } else {
          if (auto allowed = check_url_params(source.url.view(), params); !allowed)
            return std::unexpected(std::move(allowed.error()));
          auto [text, unused] = template_url(source.url, params);
          auto url = url::parse(text);
          if (!url) return std::unexpected(std::move(url.error()));
          // The name is looked up once, within the fetch's time limit and its place among
          // the running fetches; the connection goes to exactly the addresses checked.
          GetOptions options;
          options.public_only = true;
          options.deadline = std::chrono::steady_clock::now() + state.resources.fetch.timeout;
          auto place = enter_gate(state, *options.deadline);
          if (!place) return std::unexpected(std::move(place.error()));
          auto checked = check_public_https_url(*url, options.deadline);
          if (!checked) return std::unexpected(std::move(checked.error()));
          options.checked_first = std::move(*checked);
          for (const auto& [name, value] : unused) url->append_form_pair(name, value);
          return parse_body(http_get(*url, options, state.resources.fetch));
        }
      },
      spec.source.value);
}

}  // namespace

Result<json::Value> fetch_gitea_json(const server::AppState& state, std::string_view path,
                                     const Params& params) {
  auto url = url::parse(state.gitea_base_url + std::string(path));
  if (!url) return std::unexpected(std::move(url.error()));
  for (const auto& [name, value] : params) url->append_form_pair(name, value);
  GetOptions options;
  // Read at each fetch, so a changed token takes effect without a restart.
  if (const char* token = std::getenv("GITEA_API_TOKEN");
      token != nullptr && *token != '\0' && utf8::is_valid(token))
    options.headers.push_back("Authorization: token " + std::string(token));
  options.deadline = std::chrono::steady_clock::now() + state.resources.fetch.timeout;
  auto place = enter_gate(state, *options.deadline);
  if (!place) return std::unexpected(std::move(place.error()));
  return parse_body(http_get(*url, options, state.resources.fetch));
}

Result<json::Value> fetch_url_json(const server::AppState& state, const url::Url& url) {
  GetOptions options;
  options.public_only = true;
  options.deadline = std::chrono::steady_clock::now() + state.resources.fetch.timeout;
  auto place = enter_gate(state, *options.deadline);
  if (!place) return std::unexpected(std::move(place.error()));
  return parse_body(http_get(url, options, state.resources.fetch));
}

// REST of a filter `.[] | REST`, which shapes each element of its input on its own: jq's
// pipe binds loosest, so REST is applied to each element `.[]` gives, and sees nothing else.
std::optional<std::string_view> elementwise_rest(std::string_view filter) {
  const auto skip = [&](std::size_t at) {
    while (at < filter.size() && (filter[at] == ' ' || filter[at] == '\t' || filter[at] == '\n'))
      ++at;
    return at;
  };
  std::size_t at = skip(0);
  if (filter.substr(at, 3) != ".[]") return std::nullopt;
  at = skip(at + 3);
  if (at >= filter.size() || filter[at] != '|') return std::nullopt;
  if (at + 1 < filter.size() && filter[at + 1] == '=') return std::nullopt;  // `.[] |= …`
  return filter.substr(at + 1);
}

// The listing shaped entry by entry, each entry's outputs kept by its revision: after one
// answer moved, only that answer is shaped again.
Result<std::string> shape_listing_each(const server::AppState& state, Listings& listings,
                                       const std::string& bucket_name, std::string_view filter,
                                       std::string_view rest) {
  std::vector<Listings::Entry> entries;
  auto text = list_bucket(state, bucket_name, &entries);
  if (!text) return text;
  // Each element's outputs collected in one list; the line break ends a trailing comment.
  const std::string collected = ".[] | [" + std::string(rest) + "\n]";
  return listings.shape_each(
      filter, entries, [&](std::string_view input) -> Result<std::vector<std::string>> {
        auto shaped = jq_pool(state.resources).run_encoded(collected, input);
        if (!shaped) return std::unexpected(std::move(shaped.error()));
        std::vector<std::string> out;
        out.reserve(shaped->size());
        for (const auto& outputs : *shaped) {
          auto piece = json::dump(outputs);
          out.push_back(piece.size() >= 2 ? piece.substr(1, piece.size() - 2) : std::string());
        }
        return out;
      });
}

Result<std::string> fetch_resource_json(const server::AppState& state,
                                        const content::ResourceSpec& spec, const Params& params) {
  // A whole bucket is kept as text from its listing on: neither parsed again nor rewritten.
  if (const auto* bucket = spec.kv_bucket(); bucket != nullptr && !spec.key) {
    auto* listings = state.resources.listings.get();
    if (spec.jq && listings != nullptr && spec.jq->find("now") == std::string::npos)
      if (const auto rest = elementwise_rest(*spec.jq))
        return shape_listing_each(state, *listings, *bucket, *spec.jq, *rest);
    auto text = list_bucket(state, *bucket);
    if (!text || !spec.jq) return text;
    if (listings != nullptr)
      if (auto kept = listings->shaped(*spec.jq, *text)) return std::move(*kept);
    auto shaped = jq_pool(state.resources).run_encoded(*spec.jq, *text);
    if (!shaped) return std::unexpected(std::move(shaped.error()));
    auto out = json::dump(*shaped);
    if (listings != nullptr) listings->keep_shaped(*spec.jq, std::move(*text), out);
    return out;
  }
  auto value = fetch_resource_value(state, spec, params);
  if (!value) return std::unexpected(std::move(value.error()));
  return json::dump(*value);
}

// The filter sees the parsed value, so a source whose text is not JSON fails before jq is
// involved.
Result<json::Value> fetch_resource_value(const server::AppState& state,
                                         const content::ResourceSpec& spec, const Params& params) {
  auto raw = fetch_raw(state, spec, params);
  if (!raw) return raw;
  if (!spec.jq) return raw;
  return apply_jq(jq_pool(state.resources), *spec.jq, *raw);
}

}  // namespace ventrel::resource
