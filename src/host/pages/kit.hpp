#pragma once

// What every server-made page and form post works with: the plain reading of the JSON values
// resources hold, the operations every page calls, the visitor's cookies and the small texts
// pages share.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ventrel/auth/user.hpp"
#include "ventrel/content/question.hpp"
#include "ventrel/content/site.hpp"
#include "ventrel/server/context.hpp"
#include "ventrel/server/http.hpp"
#include "ventrel/support/json.hpp"
#include "ventrel/url/form.hpp"

namespace host::page_kit {

// ---- reading JSON values ------------------------------------------------------------

// A value as a reader sees it: a string as itself, null as nothing, anything else as JSON.
[[nodiscard]] std::string text_of(const ventrel::json::Value& value);
// The string member `key` of an object; empty when there is none or it is no string.
[[nodiscard]] std::string str(const ventrel::json::Value& object, std::string_view key);
// The member `key` of an object; null when there is none.
[[nodiscard]] const ventrel::json::Value& member(const ventrel::json::Value& object,
                                                 std::string_view key);
// A list item or table cell: an object by its label (or name, title, id), a list joined.
[[nodiscard]] std::string cell_text(const ventrel::json::Value& value);
// "awaiting_summary" as "Awaiting summary".
[[nodiscard]] std::string humanise(std::string key);
// The alternative of a question named `name`, or nothing.
[[nodiscard]] const ventrel::content::Alternative* alternative_named(
    const ventrel::content::Question& question, std::string_view name);

// ---- small texts --------------------------------------------------------------------

// `text` form-encoded, as a query value.
[[nodiscard]] std::string form_value(std::string_view text);
// The first value of `name` in a query or form; empty when there is none.
[[nodiscard]] std::string query_value(const ventrel::form::Pairs& query, std::string_view name);
// A prefix of `text` of at most `limit` bytes that ends on a character boundary, marked "…"
// when cut.
[[nodiscard]] std::string clipped(std::string text, std::size_t limit);
// A short reference a visitor can quote; the log holds the detail under it.
[[nodiscard]] std::string new_reference();

// ---- cookies ------------------------------------------------------------------------

// The first value of cookie `name` in the request's Cookie header.
[[nodiscard]] std::optional<std::string> cookie(const ventrel::server::Request& request,
                                                std::string_view name);
// base64url (padded or not) decoded; nothing when it is not that or over 16 KiB.
[[nodiscard]] std::optional<std::string> from_base64_url(std::string_view text);
// A chain hash as this host hands them out: 64 lowercase hexadecimal digits.
[[nodiscard]] bool is_chain_hash(std::string_view text);
// The visitor's latest chain, from its cookie.
[[nodiscard]] std::optional<std::string> visitor_chain(const ventrel::server::Request& request);
// The visitor's recent chain heads, newest first, the latest chain included.
[[nodiscard]] std::vector<std::string> visitor_heads(const ventrel::server::Request& request);

// ---- operations called in process --------------------------------------------------

// The site's configuration; an empty one when it cannot be read.
[[nodiscard]] std::shared_ptr<const ventrel::content::SiteConfig> site_of(
    const ventrel::server::Context& context);
// Who is signed in; nobody when it cannot be read either.
[[nodiscard]] std::optional<ventrel::auth::User> signed_in(const ventrel::server::Context& context);
// The page at `path` (its question, as a visitor without a chain sees it), or nothing.
[[nodiscard]] std::shared_ptr<const ventrel::content::Question> question_at(
    const ventrel::server::Context& context, std::string_view path);

// A plain-text 404, for a form post whose operation is not registered.
[[nodiscard]] ventrel::server::Response plain_not_found();

}  // namespace host::page_kit
