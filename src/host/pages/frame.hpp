#pragma once

// The page being built and what frames it: the document around the page's own content, the
// site's header with the sign-in bar, and the notices shown atop it (a failure carried back
// in the address, a receipt, a self transition done).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/pages.hpp"
#include "host/pages/html.hpp"
#include "ventrel/auth/user.hpp"
#include "ventrel/content/question.hpp"
#include "ventrel/content/site.hpp"
#include "ventrel/server/context.hpp"
#include "ventrel/server/http.hpp"
#include "ventrel/support/json.hpp"
#include "ventrel/url/form.hpp"

namespace host::page {

// A failure the address carried back to the page.
struct Notice {
  std::string path;     // the operation that failed, from __path
  std::string message;  // its message
};

struct View {
  View(const ventrel::server::Request& r, const ventrel::server::Context& c, const PageSettings& s)
      : request(r), context(c), settings(s) {}
  const ventrel::server::Request& request;
  const ventrel::server::Context& context;
  const PageSettings& settings;
  ventrel::form::Pairs query;
  std::optional<std::string> chain;
  std::optional<Notice> failure;
  std::string chosen;  // the alternative a plain form post came back from
  std::optional<ventrel::auth::User> user;
  ventrel::json::Value receipt;  // the last submission's receipt, shown once
  bool receipt_shown = false;
  std::vector<std::string> set_cookies;
  bool failure_shown = false;             // beside what caused it; otherwise atop the page
  bool refused = false;                   // signed in, but not in the group the page is for
  std::vector<std::string> heads;         // recent chain heads, newest first
  std::optional<std::string> page_chain;  // the head that opened this page's gate
  ventrel::form::Pairs typed;             // what a refused plain post had typed
  ventrel::json::Value done;              // a plain self transition that succeeded
  std::optional<VisitorFailure> plain;    // the failure as the visitor reads it
};

// What a refused plain post had typed into field `name`.
[[nodiscard]] std::string typed_value(const View& view, std::string_view name);
// Whether the typed values belong to the form of this alternative.
[[nodiscard]] bool typed_for(const View& view, std::string_view alternative);

// The failure the address carries, when this host signed it: anyone can make a link with
// any text, and a page must not show that as its own. An address carrying several (a page
// failing again) shows the last one.
[[nodiscard]] std::optional<Notice> failure_of(const ventrel::form::Pairs& query, const Seal* seal);

// The sign-in address that comes back to this page.
[[nodiscard]] std::string sign_in_link(const View& view);
[[nodiscard]] std::string display_name(const ventrel::auth::User& user);

// The whole document: head, header, the hero on the start page, `main` and the footer.
[[nodiscard]] ventrel::server::Response html_response(int status, const View& view,
                                                      std::string_view title,
                                                      const ventrel::content::SiteConfig& site,
                                                      html::Writer main, bool hero);

// A failure as the visitor reads it, with its reference when it has one.
[[nodiscard]] html::Writer failure_text(const VisitorFailure& failure);
// The address's failure, when it came from operation `path` and is not shown yet.
void failure_html(html::Writer& out, View& view, std::string_view path);

// The last submission's receipt, once: on the page it leads to, on the page answered, or
// (`question_id` empty) on whichever page comes first. `page_question`: the question of the
// page shown, when it is known.
void receipt_html(html::Writer& out, View& view, std::string_view question_id,
                  const ventrel::content::Question* page_question);
// A plain self transition that succeeded, confirmed on the page it was made on.
void done_html(html::Writer& out, View& view, const ventrel::content::Question& question);

}  // namespace host::page
