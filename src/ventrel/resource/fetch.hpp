#pragma once

#include "ventrel/content/resource.hpp"
#include "ventrel/resource/address_guard.hpp"
#include "ventrel/resource/url_template.hpp"
#include "ventrel/server/app_state.hpp"
#include "ventrel/support/error.hpp"
#include "ventrel/support/json.hpp"
#include "ventrel/url/url.hpp"

namespace ventrel::resource {

// The value of a resource: read from its kv bucket, a Gitea listing or an https URL
// filled from `params`, then shaped by its jq filter when it has one.
[[nodiscard]] Result<json::Value> fetch_resource_value(const server::AppState& state,
                                                       const content::ResourceSpec& spec,
                                                       const Params& params);

// The same value as the JSON text an operation answers with (`json::dump` of it).
[[nodiscard]] Result<std::string> fetch_resource_json(const server::AppState& state,
                                                      const content::ResourceSpec& spec,
                                                      const Params& params);

// GETs the Gitea base URL followed by `path` (beginning "/api/v1/") with `params` as query
// pairs, authorised by GITEA_API_TOKEN when that is set and not empty.
[[nodiscard]] Result<json::Value> fetch_gitea_json(const server::AppState& state,
                                                   std::string_view path, const Params& params);

// GETs a URL that passed `assert_public_https_url`; every hop is checked again.
[[nodiscard]] Result<json::Value> fetch_url_json(const server::AppState& state,
                                                 const url::Url& url);

}  // namespace ventrel::resource
