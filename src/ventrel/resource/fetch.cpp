#include "ventrel/resource/fetch.hpp"

#include <algorithm>
#include <cstdlib>

#include "ventrel/nats/key_value.hpp"
#include "ventrel/resource/http_get.hpp"
#include "ventrel/resource/jq.hpp"
#include "ventrel/support/utf8.hpp"

namespace ventrel::resource {

namespace {

Result<json::Value> parse_body(Result<std::string> body) {
  if (!body) return std::unexpected(std::move(body.error()));
  return parse_json(*body);
}

Result<json::Value> fetch_kv(const server::AppState& state, const std::string& bucket_name,
                             const OptionalText& key) {
  auto found = nats::lookup_bucket(state.nats, bucket_name);
  if (!found) return std::unexpected(std::move(found.error()));
  // A bucket nobody has written to yet holds no keys.
  const auto& bucket = *found;
  if (key) {
    if (!bucket) return fail("resource key not found");
    auto value = nats::get_value(*bucket, *key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return fail("resource key not found");
    return parse_json(**value);
  }
  json::Value values = json::Value::array();
  if (!bucket) return values;
  auto keys = nats::list_keys(*bucket);
  if (!keys) return std::unexpected(std::move(keys.error()));
  for (const auto& k : *keys) {
    const auto value = nats::get_value(*bucket, k);
    if (!value || !*value) continue;
    if (auto parsed = parse_json(**value)) values.push_back(std::move(*parsed));
  }
  return values;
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
          if (auto checked = assert_public_https_url(*url); !checked)
            return std::unexpected(std::move(checked.error()));
          for (const auto& [name, value] : unused) url->append_form_pair(name, value);
          return fetch_url_json(state, *url);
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
  return parse_body(http_get(*url, options, state.resources.fetch));
}

Result<json::Value> fetch_url_json(const server::AppState& state, const url::Url& url) {
  GetOptions options;
  options.public_only = true;
  return parse_body(http_get(url, options, state.resources.fetch));
}

Result<json::Value> fetch_resource_value(const server::AppState& state,
                                         const content::ResourceSpec& spec, const Params& params) {
  auto raw = fetch_raw(state, spec, params);
  if (!raw) return raw;
  if (!spec.jq) return raw;
  return apply_jq(jq_pool(state.resources), *spec.jq, *raw);
}

}  // namespace ventrel::resource
