#pragma once

// Server-rendered pages of the front end and their plain form posts (written in pages/: the
// frame, question pages, requirement fields, resource views and the desk, form posts). Every
// page is complete HTML rendered from the typed results of the operations' functions, called
// in process, so the site works with scripting off; web/app.js only improves on it. Form
// posts go through the operations' registered handlers, whose redirects carry the outcome
// back to the page. The visitor's answer chain lives in a cookie the host sets whenever an
// answer is submitted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/seal.hpp"
#include "ventrel/server/context.hpp"
#include "ventrel/server/http.hpp"

namespace host {

inline constexpr std::string_view kChainCookie = "ventrel_chain";
inline constexpr std::string_view kReceiptCookie = "ventrel_receipt";
// The visitor's recent chain heads, newest first: a gate opened by any of them stays open.
inline constexpr std::string_view kHeadsCookie = "ventrel_heads";
// What a refused plain form post had typed, shown again once on the page it returns to.
inline constexpr std::string_view kTypedCookie = "ventrel_typed";
// What a plain self transition did, confirmed once on the page it returns to.
inline constexpr std::string_view kDoneCookie = "ventrel_done";
// Where plain form posts of answers go: the fields become the operation's arguments.
inline constexpr std::string_view kAnswerFormPath = "/form/answer";
// Where plain form posts of self transitions go, for the same reasons.
inline constexpr std::string_view kSelfTransitionFormPath = "/form/self_transition";
// Where plain form posts of desk moves go: the picked rows become one transition call.
inline constexpr std::string_view kDeskFormPath = "/form/desk";

struct PageSettings {
  bool secure_cookies = false;
  // The hero module's address, when the site has one ("/hero/{path}").
  std::optional<std::string> hero_src;
  // Tells the failures this host carried back to a page (`__sig`) from crafted ones; without
  // it no failure from the address is shown.
  const Seal* seal = nullptr;
  // A sign-in provider is configured: pages offer "Sign in".
  bool sign_in = false;
  // Live preview: the content's version (0 when not watching), which open pages compare
  // with /_preview's, and the failed reload shown on every page.
  std::uint64_t preview_version = 0;
  std::optional<std::string> preview_failure = std::nullopt;
};

// Renders the page for the request's path: the start page at "/", a question page
// elsewhere, a 404 page for a route without a page. Reads `__path`/`__err`/`__sig`/`alt`
// from the request's query; a failure shows only when its signature holds.
[[nodiscard]] ventrel::server::Response render_page(const ventrel::server::Request& request,
                                                    const ventrel::server::Context& context,
                                                    const PageSettings& settings);

// What a notice page offers besides the start page: a link, or a button that posts (with
// nothing else in the form) to `address`. Nothing when `label` is empty.
struct NoticeAction {
  std::string label;
  std::string address;
  bool post = false;
};

// A page of the site that only says something, with a way on: a refused sign-in, for
// instance.
[[nodiscard]] ventrel::server::Response render_notice(const ventrel::server::Request& request,
                                                      const ventrel::server::Context& context,
                                                      const PageSettings& settings, int status,
                                                      std::string_view title,
                                                      std::string_view message,
                                                      const NoticeAction& action);

// A plain form post of an answer: the requirement fields become `responses_json`, the
// rest is handed to the submit operation with the browser's own headers, so its redirect
// (to the page, with `__path`/`__err` on failure) is the answer.
[[nodiscard]] ventrel::server::Response answer_form_post(const ventrel::server::Request& request,
                                                         const ventrel::server::Context& context,
                                                         const PageSettings& settings);

// A plain form post of a self transition, handed to its operation with the browser's own
// headers; the host adds a one-time confirmation on success and keeps what was typed on
// failure.
[[nodiscard]] ventrel::server::Response self_transition_form_post(
    const ventrel::server::Request& request, const ventrel::server::Context& context,
    const PageSettings& settings);

// A plain form post from a desk: the rows picked (`item`) moved to `to`, or the one row
// whose button was pressed (`one` = "{to} {id}"), in one call of the transition operation
// with the browser's own headers, so that its redirect back to the desk is the answer. The
// redirect keeps the desk's filter and page, and says how many answers moved.
[[nodiscard]] ventrel::server::Response desk_form_post(const ventrel::server::Request& request,
                                                       const ventrel::server::Context& context);

// What a visitor reads about a failed operation: a plain sentence (with a short reference,
// under which the detail is logged, when it is not one the visitor can act on) and what it
// concerns ("" the whole form, "next" the fields the next address is made of, "receipt" the
// receipt and e-mail fields).
struct VisitorFailure {
  std::string text;
  std::string concerns;
  std::string reference;
};
[[nodiscard]] VisitorFailure visitor_failure(std::string_view path, std::string_view message);

// After a successful submission (JSON or redirect), hands the browser its new chain and a
// one-time receipt for the next page it shows.
void remember_submission(ventrel::server::Response& response,
                         const ventrel::server::Request& request,
                         const ventrel::server::Context& context, const PageSettings& settings);

}  // namespace host
