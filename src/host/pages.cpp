/*
 * Builds the HTML pages a visitor sees and accepts the plain form posts that work without scripts.
 * A page starts by collecting cookies, query and user into one View; the writers then append HTML
 * to a shared string, reading their data from registered operations called in-process. The post
 * handlers turn form fields into an operation's arguments and leave cookies that the next page
 * reads. Receipts and failures carry shown flags in the View, so the order in which the writers
 * run decides where they appear, and whatever nobody claimed is put on top at the end.
 */
#include "host/pages.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>
#include <set>
#include <vector>

#include "host/desk_page.hpp"
#include "host/page_kit.hpp"
#include "host/sessions.hpp"
#include "host/web.hpp"
#include "ventrel/content/rules.hpp"
#include "ventrel/server/registry.hpp"
#include "ventrel/support/ascii.hpp"
#include "ventrel/support/base64.hpp"
#include "ventrel/support/json.hpp"
#include "ventrel/support/log.hpp"
#include "ventrel/support/time.hpp"
#include "ventrel/url/form.hpp"
#include "ventrel/url/percent_encoding.hpp"

namespace host {

namespace {

using ventrel::json::Value;
using ventrel::server::Context;
using ventrel::server::Request;
using ventrel::server::Response;

constexpr auto kChainMaxAge = "2592000";  // 30 days
// Keys beyond the eighth are left out of a table, in the order the items first mention them.
constexpr std::size_t kMaxTableColumns = 8;
// Shared by bullet lists, table rows and the choices of a select; what lies beyond it is dropped
// without a word on the page.
constexpr std::size_t kMaxResourceItems = 500;
constexpr std::size_t kMaxHeads = 12;          // chain heads kept for gates
// Measured before base64, which turns 3000 bytes into 4000 characters, close to the 4096 bytes
// browsers commonly accept for one cookie.
constexpr std::size_t kMaxTypedBytes = 3000;   // what a refused plain post keeps for the page
constexpr std::size_t kMaxSummaryBytes = 240;  // a receipt's summary of the responses

// ---- small helpers ------------------------------------------------------------------

using page_kit::cell_text;
using page_kit::esc;
using page_kit::escape;
using page_kit::humanise;
using page_kit::member;
using page_kit::str;
using page_kit::text_of;

// A member that is present but null counts as absent. The kind is not checked, so str may still
// give an empty string for a member this accepts, such as a number.
bool has(const Value& object, std::string_view key) {
  if (!object.is_object()) return false;
  const auto found = object.find(std::string(key));
  return found != object.end() && !found->is_null();
}

// Encodes one value for a query string, so that an address holding "&" stays inside its own
// parameter.
std::string form_value(std::string_view text) {
  std::string out;
  ventrel::form::append_encoded(out, text);
  return out;
}

// Undoes the unpadded, URL-friendly base64 used in this host's cookies and failure addresses. The
// two changed letters are mapped back and the padding restored, because EVP_DecodeBlock takes the
// standard alphabet in groups of four. For example "YWI" becomes "YWI=", decodes to three bytes,
// and losing one for the "=" leaves "ab". The size cap comes first, which also keeps the length
// well within an int.
std::optional<std::string> from_base64_url(std::string text) {
  if (text.size() > 16384) return std::nullopt;
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text += '=';
  // Four characters decode to three bytes, so the decoder needs this much room before the padding
  // is taken off again.
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // A character outside the alphabet makes the decoder return a negative count, and the whole text
  // is refused.
  if (n < 0) return std::nullopt;
  auto size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the bytes the padding stands for.
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && size > 0; ++it) --size;
  out.resize(size);
  return out;
}

// Finds a cookie by walking the header from one ";" to the next. Names are compared exactly, case
// included, and the first match wins. The value is everything after the first "=", so it may
// itself contain "=", and it is returned as sent, without decoding.
std::optional<std::string> cookie(const Request& request, std::string_view name) {
  const auto header = request.header("cookie");
  if (!header) return std::nullopt;
  std::string_view rest = *header;
  while (!rest.empty()) {
    const auto semi = rest.find(';');
    auto pair = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name)
      return std::string(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// Exactly 64 lowercase hexadecimal characters. As "." can never be part of such a hash, the heads
// cookie can use it as a separator.
bool is_chain_hash(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!ventrel::ascii::is_lower_hex(c)) return false;
  return true;
}

// The cookie comes from the browser, so its shape is checked before it is used as an argument or
// written into a form. A malformed value is treated like a missing one: the visitor simply has no
// chain.
std::optional<std::string> visitor_chain(const Request& request) {
  auto chain = cookie(request, kChainCookie);
  if (chain && is_chain_hash(*chain)) return chain;
  return std::nullopt;
}

// The visitor's recent chain heads, newest first, the latest chain included.
std::vector<std::string> visitor_heads(const Request& request) {
  std::vector<std::string> heads;
  // Takes the hashes in the order given and skips malformed ones, repeats and anything after the
  // twelfth. The latest chain is added first, so finding it again in the list cookie changes
  // nothing.
  const auto add = [&](std::string_view hash) {
    if (heads.size() < kMaxHeads && is_chain_hash(hash) &&
        std::find(heads.begin(), heads.end(), hash) == heads.end())
      heads.emplace_back(hash);
  };
  if (const auto chain = visitor_chain(request)) add(*chain);
  if (const auto list = cookie(request, kHeadsCookie)) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      const auto dot = rest.find('.');
      add(rest.substr(0, dot));
      rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    }
  }
  return heads;
}

// A prefix of `text` of at most `limit` bytes that ends on a character boundary.
std::string clipped(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // UTF-8 continuation bytes have the form 10xxxxxx, so stepping back over them lands on the first
  // byte of the character that would be cut. With a limit of 240 and a two-byte letter at bytes
  // 239 and 240, the cut moves to 239. The ellipsis is added afterwards, so the result may be
  // three bytes longer than the limit.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "…";
}

// A short reference a visitor can quote; the log holds the detail under it.
std::string new_reference() {
  std::array<unsigned char, 4> bytes{};
  // If OpenSSL gives no random bytes the reference reads 00000000, and the visitor still gets the
  // sentence around it.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) bytes = {0, 0, 0, 0};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    // High half first, then the low one: the byte 0x3f is written as "3f", so four bytes make
    // eight characters.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// A lifetime of "0" makes the browser delete the cookie, which is how the one-time cookies are
// cleared. SameSite=Lax still lets the cookie travel with the redirect back to a page after a
// post. The value is written as it is, so callers pass characters a cookie may hold: hex, dots or
// unpadded base64.
std::string cookie_header(std::string_view name, std::string_view value, std::string_view max_age,
                          bool secure) {
  std::string out = std::string(name) + "=" + std::string(value) +
                    "; Path=/; HttpOnly; SameSite=Lax; Max-Age=" + std::string(max_age);
  // Left out for a host reached over plain HTTP, since browsers do not in general keep a Secure
  // cookie from there.
  if (secure) out += "; Secure";
  return out;
}

// The first pair of that name wins, and a missing name looks the same as an empty value.
std::string query_value(const ventrel::form::Pairs& query, std::string_view name) {
  for (const auto& [key, value] : query)
    if (key == name) return value;
  return "";
}

// ---- calling operations in-process --------------------------------------------------

struct Call {
  bool available = false;  // the operation is registered
  // True when the operation answered 200 and its body could be parsed, whether the result is in
  // value or in kept.
  bool ok = false;
  Value value;
  std::string error;  // the message of a failure, without its variant
  // The value, when asked to be read through the desk's parsed listings instead.
  std::shared_ptr<const Value> kept;
};

// Runs a registered operation as if its address had been posted to, with the arguments as a form
// body. The request carries just an Accept header, not the visitor's cookies, so whatever the
// operation needs from them, such as the chain, must be passed as an argument. With keep the
// result is put in kept and value stays null; callers that ask for it must look at both.
Call call(const Context& context, std::string_view path, const ventrel::form::Pairs& args,
          bool keep = false) {
  Call out;
  const auto* operation = ventrel::server::find_operation(path);
  // Leaves both available and ok false, which lets callers tell an operation this host does not
  // offer from one that failed.
  if (operation == nullptr) return out;
  out.available = true;
  Request request{"POST", std::string(path), {{"Accept", "application/json"}}, {}};
  request.body = ventrel::form::serialize(args);
  const auto response = operation->handler(request, context);
  if (response.status == 200 && keep) {
    // The shared pointer keeps the parsed listing alive for as long as the caller holds the Call.
    out.kept = parsed_listing(response.body);
    out.ok = out.kept != nullptr;
    if (!out.ok) out.error = "the listing is not JSON";
    return out;
  }
  if (response.status == 200) {
    auto parsed = ventrel::json::parse(response.body);
    if (parsed) {
      out.ok = true;
      out.value = std::move(*parsed);
      return out;
    }
    out.error = parsed.error().message;
    return out;
  }
  // A failure body has the form "Variant|message". Cutting at the first bar keeps later bars in
  // the message, and a body without one is used whole. Callers compare the remaining text exactly,
  // for example with "resource key not found".
  const auto bar = response.body.find('|');
  out.error = bar == std::string::npos ? response.body : response.body.substr(bar + 1);
  return out;
}

// ---- the page being built -----------------------------------------------------------

struct Notice {
  std::string path;     // the operation that failed, from __path
  std::string message;  // its message
};

// Everything one page needs while it is written, passed to the writers by reference. The first
// three members are references, so the request, context and settings must outlive the View. The
// shown flags are changed by whichever writer puts the receipt or failure on the page, and later
// writers check them.
struct View {
  View(const Request& r, const Context& c, const PageSettings& s)
      : request(r), context(c), settings(s) {}
  const Request& request;
  const Context& context;
  const PageSettings& settings;
  ventrel::form::Pairs query;
  std::optional<std::string> chain;
  std::optional<Notice> failure;
  std::string chosen;  // the alternative a plain form post came back from
  Value user;          // null when nobody is signed in
  Value receipt;       // the last submission's receipt, shown once
  // Stops a second copy on the same page and tells render_page that the receipt cookie may be
  // cleared.
  bool receipt_shown = false;
  std::vector<std::string> set_cookies;
  bool failure_shown = false;             // beside what caused it; otherwise atop the page
  bool refused = false;                   // signed in, but not in the group the page is for
  std::vector<std::string> heads;         // recent chain heads, newest first
  std::optional<std::string> page_chain;  // the head that opened this page's gate
  ventrel::form::Pairs typed;             // what a refused plain post had typed
  Value done;                             // a plain self transition that succeeded
  // Set together with failure in render_page. The writers read it without a check of its own once
  // they have seen a failure, so the two must stay in step.
  std::optional<VisitorFailure> plain;    // the failure as the visitor reads it
};

std::string typed_value(const View& view, std::string_view name) {
  for (const auto& [key, value] : view.typed)
    if (key == name) return value;
  return "";
}

// Whether the typed values belong to the form of this alternative.
bool typed_for(const View& view, std::string_view alternative) {
  // The address is compared as well as the name, because the cookie is sent for every path of the
  // host and another page may have an alternative of the same name.
  return !view.typed.empty() && typed_value(view, "question_id") == view.request.path &&
         typed_value(view, "alternative") == alternative;
}

// The failure the address carries, when this host signed it: anyone can make a link with
// any text, and a page must not show that as its own. An address carrying several (a page
// failing again) shows the last one.
std::optional<Notice> failure_of(const ventrel::form::Pairs& query, const Seal* seal) {
  // Without a seal no signature can be checked, so no failure from an address is shown at all.
  if (seal == nullptr) return std::nullopt;
  // Searches from the end, so an address with "__err" twice gives the later one. The path and the
  // signature are looked up the same way, which keeps the three values of the latest failure
  // together.
  const auto last = [&](std::string_view name) -> std::optional<std::string> {
    for (auto it = query.rbegin(); it != query.rend(); ++it)
      if (it->first == name) return it->second;
    return std::nullopt;
  };
  const auto err = last("__err");
  const auto path = last("__path");
  const auto signature = last("__sig");
  if (!err || !path || !signature || err->empty()) return std::nullopt;
  const auto decoded = from_base64_url(*err);
  // The path is verified along with the text, because the path decides beside which form the
  // message will appear.
  if (!decoded || !seal->verify(*path, *decoded, *signature)) return std::nullopt;
  const auto bar = decoded->find('|');
  return Notice{*path, bar == std::string::npos ? *decoded : decoded->substr(bar + 1)};
}

// The address the visitor is on is carried along as return_to, without its query. The result is
// not yet HTML: callers escape it when they write it into an attribute.
std::string sign_in_link(const View& view) {
  // From a sign-in route itself (a refused sign-in), back to the start.
  const std::string back = view.request.path.starts_with("/auth/") ? "/" : view.request.path;
  return "/auth/login?return_to=" + form_value(back);
}

// Falls back to the username when the display name is missing, empty or not a string.
std::string display_name(const Value& user) {
  auto name = str(user, "display_name");
  return name.empty() ? str(user, "username") : name;
}

// Writes the site's banner and the account corner. A signed-in visitor gets a name and a sign-out
// button; that is a posting form, so merely following or preloading a link cannot end the session.
// Otherwise a sign-in link appears if the host has sign-in, and the corner stays empty if it does
// not.
void header(std::string& out, const View& view, const Value& site) {
  const auto title = str(site, "title");
  const auto wordmark = str(site, "wordmark");
  out += "<header class=\"site\"><a class=\"brand\" href=\"/\">";
  if (!wordmark.empty())
    out += "<span class=\"wordmark\" aria-hidden=\"true\">" + esc(wordmark) + "</span>";
  out += "<span class=\"title\">" + esc(title.empty() ? "Home" : title) + "</span></a>";
  out += "<nav class=\"account\" aria-label=\"Account\">";
  if (view.user.is_object()) {
    out += "<span class=\"who\">Signed in as <strong>" + esc(display_name(view.user)) +
           "</strong></span>";
    out +=
        "<form method=\"post\" action=\"/auth/logout\"><button type=\"submit\" class=\"quiet\">"
        "Sign out</button></form>";
  } else if (view.settings.sign_in) {
    out += "<a class=\"button quiet\" href=\"" + esc(sign_in_link(view)) + "\">Sign in</a>";
  }
  out += "</nav></header>";
}

// Wraps finished page content in the document shared by all pages and attaches the cookies
// collected in the View. main_html goes in unescaped, so its writers must already have escaped
// every value; title is plain text and is escaped here.
Response html_response(int status, const View& view, std::string_view title, const Value& site,
                       const std::string& main_html, bool hero) {
  std::string out;
  out.reserve(main_html.size() + 2048);
  const auto site_title = str(site, "title");
  out +=
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta name=\"color-scheme\" content=\"light dark\"><title>";
  out += esc(title);
  // The site's name follows the page's own unless both are the same, so a start page named after
  // the site does not say it twice.
  if (!site_title.empty() && site_title != title) out += " · " + esc(site_title);
  out +=
      "</title><link rel=\"icon\" href=\"/assets/favicon.svg\" type=\"image/svg+xml\"><link "
      "rel=\"stylesheet\" href=\"/assets/app.css\">"
      "<script type=\"module\" src=\"/assets/app.js\"></script>";
  // Zero means there is no preview, and the tag is left out.
  if (view.settings.preview_version != 0)
    out += "<meta name=\"ventrel-preview\" content=\"" +
           std::to_string(view.settings.preview_version) + "\">";
  out += "</head><body><a class=\"skip\" href=\"#main\">Skip to content</a>";
  if (view.settings.preview_failure)
    out +=
        "<section class=\"preview-failure\" role=\"alert\" aria-label=\"Content not "
        "reloaded\"><p>The content changed but did not load; this is the last content that "
        "did.</p><pre>" +
        esc(*view.settings.preview_failure) + "</pre></section>";
  header(out, view, site);
  if (hero) {
    const auto wordmark = str(site, "wordmark");
    out += "<section class=\"hero\" id=\"hero\" aria-label=\"Welcome\"";
    if (view.settings.hero_src) out += " data-hero-module=\"" + esc(*view.settings.hero_src) + "\"";
    out += "><p class=\"hero-title\">" + esc(site_title.empty() ? "Welcome" : site_title) + "</p>";
    if (!wordmark.empty())
      out += "<p class=\"hero-mark\" aria-hidden=\"true\">" + esc(wordmark) + "</p>";
    out += "</section>";
  }
  out += "<main id=\"main\" tabindex=\"-1\">";
  out += main_html;
  out += "</main><footer class=\"site\"><p>";
  out += esc(site_title.empty() ? "This site" : site_title);
  out += "</p></footer></body></html>";

  Response response{status, {{"Content-Type", "text/html; charset=utf-8"}}, {}};
  // A page can hold the visitor's name, a receipt shown once and a token made for one form, so no
  // cache may keep it.
  response.headers.emplace_back("Cache-Control", "no-store");
  add_security_headers(response);
  for (const auto& c : view.set_cookies) response.headers.emplace_back("Set-Cookie", c);
  // An answer to HEAD has the same status and headers as GET but no body.
  if (view.request.method != "HEAD") response.body = std::move(out);
  return response;
}

// ---- receipts and notices -----------------------------------------------------------

const Value& alternative_named(const Value& question, std::string_view name) {
  // Returned when no alternative has the name; member and str read it as having nothing, so
  // callers need no check. A match is a reference into the question passed in, which must
  // therefore outlive it.
  static const Value null_value;
  for (const auto& alternative : member(question, "alternatives"))
    if (str(alternative, "name") == name) return alternative;
  return null_value;
}

// The page at `path` (its question), or null.
Value question_at(const View& view, std::string_view path) {
  // No address means no operation call; callers pass on fields such as "next" that may be empty.
  if (path.empty()) return Value();
  const auto found = call(view.context, "/api/get_question", {{"path", std::string(path)}});
  if (!found.ok || !found.value.is_object()) return Value();
  return member(found.value, "question");
}

// Eight of a hash's 64 characters, for reading; the full value is still needed wherever the
// receipt is asked for again. Shorter text comes back whole.
std::string short_ref(std::string_view hash) { return std::string(hash.substr(0, 8)); }

// Writes the receipt of the last submission, at most once for a page. question_html calls it with
// the page's address, and it appears there if that page was answered or is the next one.
// render_page calls it again with an empty address, which accepts any page. After an answer on
// /signup that leads to /thanks, both show it under their heading, while /about gets it above its
// content.
void receipt_html(std::string& out, View& view, std::string_view question_id,
                  const Value* page_question) {
  if (!view.receipt.is_object() || view.receipt_shown) return;
  const auto answered = str(view.receipt, "question_id");
  if (!question_id.empty() && answered != question_id) {
    // Shown on the page it leads to, or on the page answered (plain form posts).
    const auto next = str(view.receipt, "next");
    if (next != question_id) return;
  }
  view.receipt_shown = true;
  const auto hash = str(view.receipt, "chain_hash");
  const auto next = str(view.receipt, "next");
  const auto alternative_name = str(view.receipt, "alternative");
  const auto summary = str(view.receipt, "summary");
  // On the page that was answered the question is already loaded, so the operation is called just
  // for a receipt that belongs to another page.
  const Value question = page_question != nullptr && answered == question_id
                             ? *page_question
                             : question_at(view, answered);
  auto page_name = str(question, "name");
  if (page_name.empty()) page_name = answered;
  const auto& alternative = alternative_named(question, alternative_name);
  const auto& self = member(alternative, "self_transition");
  // The browser keeps what it needs of the receipt (web/app.js) to offer it back later.
  out +=
      "<section class=\"receipt\" role=\"status\" aria-labelledby=\"receipt-title\" "
      "data-receipt=\"" +
      esc(hash) + "\" data-question=\"" + esc(answered) + "\" data-alternative=\"" +
      esc(alternative_name) + "\" data-page=\"" + esc(page_name) + "\" data-summary=\"" +
      esc(summary) + "\"";
  // The e-mail address is written out just for an alternative with a self transition, which is
  // where the visitor has to give it again.
  if (self.is_object())
    out += " data-self=\"" + esc(str(self, "label")) + "\" data-email=\"" +
           esc(str(view.receipt, "email")) + "\"";
  out += "><h2 id=\"receipt-title\">Your answer is recorded</h2><p>";
  if (!answered.empty())
    out += "On <a href=\"" + esc(answered) + "\">" + esc(page_name) + "</a> you chose ";
  else
    out += "You chose ";
  out += "<strong>" + esc(alternative_name) + "</strong>.</p>";
  if (!summary.empty()) out += "<p class=\"summary\">" + esc(summary) + "</p>";
  out += "<p class=\"hash-line\">Reference <code class=\"ref\">" + esc(short_ref(hash)) +
         "</code></p><details class=\"full-ref\"><summary>Full reference</summary><code "
         "class=\"hash\">" +
         esc(hash) + "</code></details>";
  // What happens next depends on the alternative: a self transition needs the receipt, a recorded
  // answer needs nothing more, and with neither there is nothing to say.
  if (self.is_object())
    out += "<p>Staff will confirm it. Until then you can use “" + esc(str(self, "label")) +
           "” on <a href=\"" + esc(answered) + "\">" + esc(page_name) +
           "</a> with this reference and your e-mail address.</p>";
  else if (has(alternative, "record_as"))
    out += "<p>The team will see it; nothing else is needed from you.</p>";
  // The button is left out when the visitor is already on the page it would lead to.
  if (!next.empty() && next != question_id) {
    auto next_name = str(question_at(view, next), "name");
    out += "<p><a class=\"button primary\" href=\"" + esc(next) + "\">Continue" +
           (next_name.empty() ? std::string() : " to " + esc(next_name)) + "</a></p>";
  }
  out += "</section>";
}

// A plain self transition that succeeded, confirmed on the page it was made on.
void done_html(std::string& out, View& view, const Value& question) {
  // Another page's confirmation is not shown here. render_page clears the cookie whenever it holds
  // a confirmation, so one that does not match this address is dropped.
  if (!view.done.is_object() || str(view.done, "question_id") != view.request.path) return;
  const auto& alternative = alternative_named(question, str(view.done, "alternative"));
  const auto& self = member(alternative, "self_transition");
  // The label and the new state are read from the content as it is now; if the alternative or its
  // self transition is gone, nothing is written.
  if (!self.is_object()) return;
  const auto item = str(view.done, "item_id");
  out +=
      "<section class=\"receipt\" role=\"status\" aria-labelledby=\"done-title\" "
      "data-done=\"" +
      esc(item) + "\"><h2 id=\"done-title\">Done: " + esc(str(self, "label")) +
      "</h2><p>Your answer <code class=\"ref\" title=\"" + esc(item) + "\">" +
      esc(short_ref(item)) + "</code> is now <strong>" +
      esc(ventrel::ascii::to_lower(humanise(str(self, "to")))) + "</strong>.</p></section>";
  view.done = Value();
}

// Returns HTML with the text and the reference already escaped. Callers insert it as it is, since
// escaping it again would show the tags to the visitor.
std::string failure_text(const VisitorFailure& failure) {
  std::string out = esc(failure.text);
  if (!failure.reference.empty())
    out += " Reference <code class=\"ref\">" + esc(failure.reference) + "</code>.";
  return out;
}

// Shows the failure where the operation named by path belongs and marks it shown, so that the
// forms further down and the top of the page do not repeat it.
void failure_html(std::string& out, View& view, std::string_view path) {
  if (!view.failure || view.failure->path != path || view.failure_shown) return;
  view.failure_shown = true;
  out += "<p class=\"error\" role=\"alert\">" + failure_text(*view.plain) + "</p>";
}

// ---- resources ----------------------------------------------------------------------

// A filtered resource's value is the list of the filter's outputs; when that is one output
// which is itself a list, the list is what the page shows.
const Value& shown_list(const Value& value) {
  // [["a","b"]] becomes ["a","b"], while [["a"],["b"]] and ["a"] stay as they are. The result
  // refers into value, so value must outlive it.
  if (value.is_array() && value.size() == 1 && value[0].is_array()) return value[0];
  return value;
}

// What a visitor reads when a resource cannot be shown: a plain sentence, never the
// operation's own text, which goes to the log.
void resource_failure(std::string& out, const View& view, const Call& failed, std::string_view what,
                      std::string_view element_id) {
  out += "<p class=\"error\"";
  // A select that could not load its choices names this id in aria-describedby, which ties the
  // sentence to the field.
  if (!element_id.empty()) out += " id=\"" + std::string(element_id) + "\"";
  out += ">";
  // An operation this host does not offer is no failure, so no log entry and no reference are
  // made.
  if (!failed.available) {
    out += esc(humanise(std::string(what)) + " cannot be shown yet.") + "</p>";
    return;
  }
  // The comparison is with the message as call leaves it, without the variant. Refusals the
  // visitor can understand get a sentence of their own and are not logged.
  if (failed.error == "not signed in") {
    out += view.settings.sign_in
               ? "<a href=\"" + esc(sign_in_link(view)) + "\">Sign in</a> to see " + esc(what) + "."
               : "Only signed-in visitors can see " + esc(what) + ".";
  } else if (failed.error == "not authorized" || failed.error == "resource is not accessible") {
    out += "Your account cannot see " + esc(what) + ".";
  } else {
    // The same reference goes into the log and onto the page, so a visitor's report leads to the
    // entry holding the real error.
    const auto reference = new_reference();
    ventrel::log::emit(
        ventrel::log::Level::Warn, "ventrel_server", "a resource could not be shown",
        {{"reference", reference}, {"path", view.request.path}, {"error", failed.error}});
    out += esc("Sorry, " + std::string(what) + " could not be loaded right now.") + " <a href=\"" +
           esc(view.request.path) + "\">Try again</a> (reference <code class=\"ref\">" + reference +
           "</code>)";
  }
  out += "</p>";
}

// Picks the markup from the shape of the value: a list of objects becomes a table, any other list
// bullets, an object a list of terms, null the empty text, and a single value a paragraph. The
// empty text is the resource's own when it has one.
void generic_resource(std::string& out, const Value& value, std::string_view empty_text) {
  if (value.is_array()) {
    if (value.empty()) {
      out += "<p class=\"empty\">" + esc(empty_text.empty() ? "Nothing here yet." : empty_text) +
             "</p>";
      return;
    }
    // One item that is no object turns the whole list into bullets, where cell_text can still
    // shorten the objects among them to a label.
    bool objects = true;
    for (const auto& item : value) objects = objects && item.is_object();
    if (!objects) {
      out += "<ul class=\"resource-list\">";
      std::size_t n = 0;
      for (const auto& item : value) {
        if (++n > kMaxResourceItems) break;
        out += "<li>" + esc(cell_text(item)) + "</li>";
      }
      out += "</ul>";
      return;
    }
    // Rows need not have the same members, so the columns are the union of their keys in the order
    // first met: rows {a, b} and {b, c} give a, b and c. A row without a column's key gets an
    // empty cell, which keeps the cells under their headings.
    std::vector<std::string> columns;
    for (const auto& item : value)
      for (const auto& [key, _] : item.items())
        if (columns.size() < kMaxTableColumns &&
            std::find(columns.begin(), columns.end(), key) == columns.end())
          columns.push_back(key);
    out +=
        "<div class=\"table-wrap\" tabindex=\"0\" role=\"region\" "
        "aria-label=\"Data\"><table><thead><tr>";
    for (const auto& c : columns) out += "<th scope=\"col\">" + esc(humanise(c)) + "</th>";
    out += "</tr></thead><tbody>";
    std::size_t n = 0;
    for (const auto& item : value) {
      // The count rises before the test, so exactly 500 rows are written and the loop stops at the
      // next one.
      if (++n > kMaxResourceItems) break;
      out += "<tr>";
      for (const auto& c : columns)
        out += "<td>" + esc(item.contains(c) ? cell_text(item[c]) : "") + "</td>";
      out += "</tr>";
    }
    out += "</tbody></table></div>";
    return;
  }
  if (value.is_object()) {
    out += "<dl class=\"resource-record\">";
    for (const auto& [key, item] : value.items())
      out += "<dt>" + esc(humanise(key)) + "</dt><dd>" + esc(cell_text(item)) + "</dd>";
    out += "</dl>";
    return;
  }
  if (value.is_null()) {
    out +=
        "<p class=\"empty\">" + esc(empty_text.empty() ? "Nothing here yet." : empty_text) + "</p>";
    return;
  }
  out += "<p>" + esc(text_of(value)) + "</p>";
}

// Decides whether a listing can be shown as a desk, which needs an id and a state on each item. An
// empty list passes too, so a desk with nothing on it is still written by render_desk.
bool looks_like_answers(const Value& value) {
  if (!value.is_array()) return false;
  for (const auto& item : value)
    if (!item.is_object() || !item.contains("id") || !item.contains("state")) return false;
  return true;
}

// Loads a feature's resource and writes it inside its own block, or writes nothing when the
// feature has none. A resource that lists transitions is a desk and goes to render_desk if its
// items look like answers; other values go to generic_resource.
void feature_resource(std::string& out, View& view, const Value& question, const Value& alternative,
                      const Value& feature) {
  const auto& resource = member(feature, "resource");
  if (!resource.is_object()) return;
  const auto question_id = str(question, "id");
  const auto route = view.request.path;
  // A desk's listing is large and read again on every visit: parsed once while unchanged.
  const bool desk = !member(resource, "transitions").empty();
  const auto call_result = call(view.context, "/api/get_resource",
                                {{"question_id", route},
                                 {"alternative", str(alternative, "name")},
                                 {"feature_name", str(feature, "name")}},
                                desk);
  out += "<div class=\"resource\" data-resource=\"" + esc(str(feature, "name")) + "\">";
  // With keep the data is in kept, otherwise in value. The reference points into call_result, so
  // call_result has to stay in scope until the HTML is written.
  const auto& value = shown_list(call_result.kept ? *call_result.kept : call_result.value);
  if (!call_result.ok && call_result.available && call_result.error == "resource key not found") {
    // A keyed entry that is not there: nothing to show yet.
    generic_resource(out, Value(), str(resource, "empty"));
  } else if (!call_result.ok) {
    resource_failure(out, view, call_result, "this information", "");
  } else if (desk && looks_like_answers(value)) {
    DeskView desk_view{
        question_id, str(alternative, "name"), str(feature, "name"), str(resource, "empty"), route,
        view.query};
    // Captures local variables by reference, so the callback must not be kept beyond this call.
    desk_view.history = [&](std::string_view id) {
      return answer_history(view.context, str(member(resource, "source"), "bucket"), id);
    };
    render_desk(out, value, member(resource, "transitions"), desk_view);
  } else {
    generic_resource(out, value, str(resource, "empty"));
  }
  out += "</div>";
}

// ---- requirements -------------------------------------------------------------------

std::string field_id(std::size_t alt, std::size_t feature, std::size_t requirement) {
  // Ids such as "f2-0-1" stand for the second alternative, its first feature and that feature's
  // second requirement: alternatives count from one, the others from zero. They must be unique on
  // the page, since labels and error texts point at fields through them.
  return "f" + std::to_string(alt) + "-" + std::to_string(feature) + "-" +
         std::to_string(requirement);
}

// Differs from cell_text in trying the requirement's own id_field before the general "id". This
// affects what the visitor reads; the value sent back is the whole item as JSON.
std::string option_label(const Value& item, const Value& requirement) {
  const auto id_field = str(requirement, "id_field");
  if (item.is_object()) {
    for (const auto* key : {"label", "name", "title"})
      if (item.contains(key) && item[key].is_string()) return item[key].get<std::string>();
    if (!id_field.empty() && item.contains(id_field)) return cell_text(item[id_field]);
  }
  return cell_text(item);
}

// `next_field`: the alternative's next address is made from it; `error` (HTML): the refusal
// that concerns it, shown beside it.
void requirement_field(std::string& out, View& view, const Value& alternative, const Value& feature,
                       const Value& requirement, const std::string& id, bool next_field,
                       const std::string& error) {
  // Writes one requirement as a form field whose name tells answer_form_post how to read it back:
  // "r." for plain text, "j." for one JSON value and "jm." for a JSON value that may repeat. A
  // change to these prefixes must be made in answer_form_post and keep_typed as well.
  const auto name = str(requirement, "name");
  const auto type = str(requirement, "type");
  const bool optional = member(requirement, "optional") == true;
  const bool multiple = member(requirement, "multiple") == true;
  auto label = str(requirement, "label");
  if (label.empty()) label = humanise(name);
  const std::string optional_mark = optional ? " <span class=\"optional\">(optional)</span>" : "";

  // These kinds get a note and no input, so nothing is sent for them, even when they are not
  // optional.
  if (type == "gesture" || type == "voice" || type == "file") {
    const std::string what = type == "gesture" ? "a drawing or gesture"
                             : type == "voice" ? "a voice recording"
                                               : "a file upload";
    out += "<div class=\"field uncaptured\" data-kind=\"" + esc(type) + "\"><p><strong>" +
           esc(label) + "</strong>" + optional_mark + ": " + what +
           ". This form cannot capture one yet, so your answer is sent without it.</p></div>";
    return;
  }
  out +=
      "<div class=\"field\"><label for=\"" + id + "\">" + esc(label) + optional_mark + "</label>";
  if (type == "select") {
    const auto options = call(view.context, "/api/get_requirement_options",
                              {{"question_id", view.request.path},
                               {"alternative", str(alternative, "name")},
                               {"feature_name", str(feature, "name")},
                               {"requirement_name", name}});
    // A failed call leaves an empty list, and the select is written with no choices from the
    // operation. The next line turns a value that is not a list into the one choice there is.
    Value items = options.ok ? shown_list(options.value) : Value::array();
    if (options.ok && !items.is_array()) items = Value::array({options.value});
    const std::string field_name = (multiple ? "jm." : "j.") + name;
    out += "<select id=\"" + id + "\" name=\"" + esc(field_name) + "\"";
    if (multiple) out += " multiple";
    if (next_field) out += " data-next-field";
    // A list that did not load must not hold up the rest of the form.
    if (!optional && options.ok) out += " required";
    // Both kinds of trouble use the same id: either resource_failure or the refusal fills the
    // paragraph after the select, never both.
    if (!options.ok || !error.empty()) out += " aria-describedby=\"" + id + "-err\"";
    if (!error.empty()) out += " aria-invalid=\"true\" autofocus";
    out += ">";
    // Combined with required, the empty value makes the browser insist on a choice; in an optional
    // field it is sent empty and answer_form_post skips it.
    if (!multiple) out += "<option value=\"\">Choose…</option>";
    // Choices to select again after a refusal. They are compared with the JSON text of each item,
    // so a choice comes back selected just when the content still offers exactly the same item.
    std::vector<std::string> chosen;
    if (typed_for(view, str(alternative, "name")))
      for (const auto& [key, value] : view.typed)
        if (key == field_name) chosen.push_back(value);
    std::size_t n = 0;
    for (const auto& item : items) {
      if (++n > kMaxResourceItems) break;
      // The text red is sent with its JSON quotes, as "red" and not red, so that strings, numbers
      // and objects all survive the trip through the form.
      const auto value = ventrel::json::dump(item);
      out += "<option value=\"" + esc(value) + "\"";
      if (std::find(chosen.begin(), chosen.end(), value) != chosen.end()) out += " selected";
      out += ">" + esc(option_label(item, requirement)) + "</option>";
    }
    out += "</select>";
    if (!options.ok)
      resource_failure(out, view, options, "the choices", id + "-err");
    else if (!error.empty())
      out += "<p class=\"error\" id=\"" + id + "-err\">" + error + "</p>";
    out += "</div>";
    return;
  }
  const auto& bind = member(requirement, "bind");
  // The field a bound one follows, by the label the visitor sees.
  std::string bound_label;
  // Every feature of the alternative is searched, since the bound field may belong to another one.
  // Without a label the field's name is used, so "event_date" reads "Event date".
  if (bind.is_object()) {
    const auto field = str(bind, "field");
    bound_label = humanise(field);
    for (const auto& f : member(alternative, "features"))
      for (const auto& r : member(f, "requirements"))
        if (str(r, "name") == field && has(r, "label")) bound_label = str(r, "label");
  }
  std::string input_type = "text";
  if (type == "email" || name == "email") input_type = "email";
  out += "<input id=\"" + id + "\" name=\"r." + esc(name) + "\" type=\"" + input_type + "\"";
  if (input_type == "email") out += " autocomplete=\"email\"";
  if (has(requirement, "placeholder"))
    out += " placeholder=\"" + esc(str(requirement, "placeholder")) + "\"";
  // What the visitor typed before a refusal comes before the default from the content; an empty
  // typed value falls back to that default.
  if (typed_for(view, str(alternative, "name")) && !typed_value(view, "r." + name).empty())
    out += " value=\"" + esc(typed_value(view, "r." + name)) + "\"";
  else if (has(requirement, "value"))
    out += " value=\"" + esc(str(requirement, "value")) + "\"";
  if (!optional) out += " required";
  if (next_field) out += " data-next-field";
  if (!error.empty()) out += " aria-describedby=\"" + id + "-err\" aria-invalid=\"true\" autofocus";
  if (bind.is_object()) {
    // The script fills this in from the field it is bound to.
    out += " data-bind-field=\"" + esc(str(bind, "field")) + "\" data-bind-param=\"" +
           esc(str(bind, "param")) + "\" data-bind-label=\"" + esc(bound_label) +
           "\" data-feature=\"" + esc(str(feature, "name")) + "\" data-requirement=\"" + esc(name) +
           "\"";
  }
  out += ">";
  if (!error.empty()) out += "<p class=\"error\" id=\"" + id + "-err\">" + error + "</p>";
  // Said once the script has filled it in; without scripts the visitor types it.
  if (bind.is_object()) out += "<p class=\"hint\" aria-live=\"polite\"></p>";
  out += "</div>";
}

// ---- alternatives -------------------------------------------------------------------

bool has_requirements(const Value& alternative) {
  // One requirement in any feature is enough; alternatives_html uses this to tell a choice that
  // needs a form from one that can be a plain link.
  for (const auto& feature : member(alternative, "features"))
    if (!member(feature, "requirements").empty()) return true;
  return false;
}

// The parts that forms, closed cards and cards without a form have in common. Images get an empty
// alt text, which tells screen readers to pass over them.
void alternative_extras(std::string& out, const Value& alternative) {
  if (has(alternative, "description")) out += "<p>" + esc(str(alternative, "description")) + "</p>";
  const auto& consequences = member(alternative, "consequence");
  if (!consequences.empty()) {
    out += "<ul class=\"consequences\">";
    for (const auto& c : consequences) out += "<li>" + esc(text_of(c)) + "</li>";
    out += "</ul>";
  }
  for (const auto& e : member(alternative, "encouragements"))
    out += "<p class=\"encouragement\">" + esc(text_of(e)) + "</p>";
  for (const auto& image : member(alternative, "images"))
    out +=
        "<img class=\"alt-image\" src=\"" + esc(text_of(image)) + "\" alt=\"\" loading=\"lazy\">";
}

void self_transition_form(std::string& out, View& view, const Value& question,
                          const Value& alternative, std::size_t index) {
  const auto& self = member(alternative, "self_transition");
  if (!self.is_object()) return;
  // Another writer may already have shown the failure, in which case this form stays closed.
  // Otherwise the details element is written open, as a message inside a closed one would not be
  // seen.
  const bool failed =
      view.failure && view.failure->path == "/api/self_transition_answer" && !view.failure_shown;
  const bool typed = failed && typed_for(view, str(alternative, "name"));
  const auto base = "st-" + std::to_string(index);
  // A refusal about the receipt marks both inputs, since the receipt and the address are checked
  // as a pair and the message does not say which was wrong.
  const bool on_fields = failed && view.plain->concerns == "receipt";
  out += "<details class=\"self-transition\"";
  if (failed) out += " open";
  // Scripts offer the visitor's own receipts kept by this browser (web/app.js).
  out += "><summary>" + esc(str(self, "label")) +
         "</summary>"
         "<form method=\"post\" action=\"" +
         std::string(kSelfTransitionFormPath) +
         "\" class=\"self\">"
         "<input type=\"hidden\" name=\"question_id\" value=\"" +
         esc(str(question, "id")) + "\"><input type=\"hidden\" name=\"alternative\" value=\"" +
         esc(str(alternative, "name")) + "\">";
  const std::string described =
      on_fields ? " aria-describedby=\"" + base + "-err\" aria-invalid=\"true\"" : "";
  // The pattern asks for the same 64 lowercase characters that is_chain_hash accepts, so the
  // browser stops the short reference before it is sent.
  out += "<div class=\"field receipt-field\"><label for=\"" + base +
         "-id\">Your receipt (its full reference)</label><input id=\"" + base +
         "-id\" name=\"item_id\" required pattern=\"[0-9a-f]{64}\" autocomplete=\"off\" "
         "spellcheck=\"false\" class=\"mono\"" +
         described;
  if (typed) out += " value=\"" + esc(typed_value(view, "item_id")) + "\"";
  if (on_fields) out += " autofocus";
  out += "></div><div class=\"field\"><label for=\"" + base +
         "-email\">The e-mail address you answered with</label><input id=\"" + base +
         "-email\" name=\"email\" type=\"email\" autocomplete=\"email\" required" + described;
  if (typed) out += " value=\"" + esc(typed_value(view, "email")) + "\"";
  out += "></div><p class=\"error\" role=\"alert\" id=\"" + base + "-err\">";
  if (failed) {
    out += failure_text(*view.plain);
    // Keeps render_page from repeating the message at the top of the page.
    view.failure_shown = true;
  }
  out += "</p><button type=\"submit\">" + esc(str(self, "label")) + "</button></form></details>";
}

// The response fields an alternative's next address is made from ("{event.slug}": event).
std::vector<std::string> next_fields(std::string_view action) {
  std::vector<std::string> out;
  for (auto open = action.find('{'); open != std::string_view::npos;
       open = action.find('{', open + 1)) {
    const auto close = action.find('}', open);
    if (close == std::string_view::npos) break;
    auto inner = action.substr(open + 1, close - open - 1);
    // The part before the dot names the field: "/events/{event.slug}/{day}" gives event and day.
    // With no dot the whole text between the braces is used, and a brace that never closes ends
    // the search.
    out.emplace_back(inner.substr(0, inner.find('.')));
  }
  return out;
}

void answer_form(std::string& out, View& view, const Value& question, const Value& alternative,
                 std::size_t index) {
  // Writes an alternative as a form that works without scripts. Its hidden fields carry the page's
  // address, the choice, the chain it continues and a token for this showing; the features follow
  // with their resources and inputs. After a refusal the message appears in the form that was
  // sent, recognised by the alternative's name in the address.
  const auto name = str(alternative, "name");
  const auto heading_id = "alt-" + std::to_string(index);
  const bool failed = view.failure && view.failure->path == "/api/submit_answer" &&
                      view.chosen == name && !view.failure_shown;
  const auto fields = next_fields(str(alternative, "action"));
  out += "<form class=\"card answer\" method=\"post\" action=\"" + std::string(kAnswerFormPath) +
         "\" aria-labelledby=\"" + heading_id + "\" id=\"" + heading_id +
         "-form\">"
         "<input type=\"hidden\" name=\"question_id\" value=\"" +
         esc(view.request.path) + "\"><input type=\"hidden\" name=\"alternative\" value=\"" +
         esc(name) + "\">";
  // When an earlier head opened this page's gate, the answer continues that chain and not the
  // latest one, so the submission refers to the chain that held the needed answer. A visitor with
  // neither sends no parent.
  if (const auto& parent = view.page_chain ? view.page_chain : view.chain)
    out += "<input type=\"hidden\" name=\"parent_hash\" value=\"" + esc(*parent) + "\">";
  // One token per form shown: sending the form again (a retry, a double click) completes the
  // first submission instead of making a second.
  out += "<input type=\"hidden\" name=\"idempotency_key\" value=\"" + new_session_id() + "\">";
  out += "<h2 id=\"" + heading_id + "\">" + esc(name) + "</h2>";
  alternative_extras(out, alternative);
  // A refusal about the fields the next address needs is shown beside the first of them.
  bool beside_field = false;
  std::size_t f = 0;
  for (const auto& feature : member(alternative, "features")) {
    out += "<fieldset class=\"feature\"><legend>" + esc(str(feature, "name")) + "</legend>";
    if (has(feature, "description")) out += "<p>" + esc(str(feature, "description")) + "</p>";
    feature_resource(out, view, question, alternative, feature);
    std::size_t r = 0;
    for (const auto& requirement : member(feature, "requirements")) {
      const bool next_field =
          std::find(fields.begin(), fields.end(), str(requirement, "name")) != fields.end();
      std::string error;
      // Just the first field that feeds the next address gets the message. Since beside_field is
      // then set, the paragraph at the end of the form points to the marked field instead of
      // repeating the text.
      if (failed && next_field && !beside_field && view.plain->concerns == "next") {
        error = failure_text(*view.plain);
        beside_field = true;
      }
      requirement_field(out, view, alternative, feature, requirement, field_id(index, f, r++),
                        next_field, error);
    }
    out += "</fieldset>";
    ++f;
  }
  out += "<p class=\"error\" role=\"alert\" data-error-for=\"answer\" id=\"" + heading_id +
         "-err\" tabindex=\"-1\">";
  if (failed) {
    out += beside_field ? esc("Please check the marked field.") : failure_text(*view.plain);
    view.failure_shown = true;
  }
  out += "</p><button type=\"submit\" class=\"primary\">" + esc(name) + "</button></form>";
}

// The name must match exactly. A visitor who is not signed in has a null user and therefore no
// groups, so the answer is false without a check of its own.
bool in_group(const Value& user, std::string_view group) {
  for (const auto& g : member(user, "groups"))
    if (g.is_string() && g.get<std::string>() == group) return true;
  return false;
}

// A page for one group says so up front to everyone else, instead of forms it would refuse.
void who_may_answer(std::string& out, View& view, std::string_view group) {
  out +=
      "<section class=\"gate\" aria-labelledby=\"who-title\"><h2 id=\"who-title\">For members of " +
      esc(group) + "</h2><p>";
  if (view.user.is_object()) {
    // Makes render_page answer 403. A visitor who is not signed in gets the same section with a
    // normal status, because signing in may still open the page.
    view.refused = true;
    out += "Signed in as <strong>" + esc(display_name(view.user)) +
           "</strong>; this page is for members of <strong>" + esc(group) + "</strong>.";
  } else if (view.settings.sign_in) {
    out += "<a href=\"" + esc(sign_in_link(view)) + "\">Sign in as a member of " + esc(group) +
           "</a> to use this page.";
  } else {
    out += "This page is for signed-in members of <strong>" + esc(group) +
           "</strong>; this site has no sign-in.";
  }
  out += "</p></section>";
}

// Sorts each alternative into one of four forms: a closed card, a form to send, a plain link or a
// card that just shows its features. may_answer is false for visitors outside the page's group,
// who are left with closed cards and links.
void alternatives_html(std::string& out, View& view, const Value& question, bool may_answer) {
  const auto& alternatives = member(question, "alternatives");
  if (alternatives.empty()) return;
  out += "<div class=\"alternatives\">";
  std::size_t index = 0;
  for (const auto& alternative : alternatives) {
    // Counts closed and skipped alternatives too, so an alternative's ids depend on its place in
    // the content and not on who is looking.
    ++index;
    const auto name = str(alternative, "name");
    const auto action = str(alternative, "action");
    if (member(alternative, "disabled") == true) {
      out += "<div class=\"card disabled\"><h2>" + esc(name) + "</h2>";
      alternative_extras(out, alternative);
      out += "<p class=\"small\">Not open yet.</p></div>";
      continue;
    }
    // An address such as "/events/{event.slug}" is not complete until a field is filled in, so it
    // needs a form. "/rooms" with nothing to record or ask is just a link, and stays visible to
    // visitors who may not answer.
    const bool templated = action.find('{') != std::string::npos;
    const bool link_only = !action.empty() && !templated && !has(alternative, "record_as") &&
                           !has_requirements(alternative);
    if (!may_answer && !link_only) continue;
    if (has(alternative, "record_as") || has_requirements(alternative) || templated) {
      answer_form(out, view, question, alternative, index);
      self_transition_form(out, view, question, alternative, index);
      continue;
    }
    if (!action.empty()) {
      out += "<a class=\"card link\" href=\"" + esc(action) + "\"><span class=\"name\">" +
             esc(name) + "</span>";
      if (has(alternative, "description"))
        out += "<span class=\"desc\">" + esc(str(alternative, "description")) + "</span>";
      out += "</a>";
      continue;
    }
    // What remains records nothing, asks nothing and leads nowhere: it shows its resources, and
    // perhaps a self transition for earlier answers.
    out += "<section class=\"card\" aria-labelledby=\"alt-" + std::to_string(index) +
           "\"><h2 id=\"alt-" + std::to_string(index) + "\">" + esc(name) + "</h2>";
    alternative_extras(out, alternative);
    for (const auto& feature : member(alternative, "features")) {
      out += "<h3>" + esc(str(feature, "name")) + "</h3>";
      if (has(feature, "description")) out += "<p>" + esc(str(feature, "description")) + "</p>";
      feature_resource(out, view, question, alternative, feature);
    }
    self_transition_form(out, view, question, alternative, index);
    out += "</section>";
  }
  out += "</div>";
}

// An instant as the wall clock reads it at `offset_s` east of UTC, with year and zone:
// "Sat 1 May 2027, 10:00 UTC+02:00"; `date` false leaves the date out.
std::string wall_clock(std::int64_t ms, std::int32_t offset_s, bool date, bool zone) {
  // Adding the offset first lets gmtime_r print local time: 08:00 UTC with an offset of 7200 comes
  // out as 10:00. Division rounds towards zero, so an instant before 1970 with a part of a second
  // loses one more: -1 ms becomes second -1, not 0.
  const std::time_t seconds =
      static_cast<std::time_t>(ms / 1000 + offset_s - (ms % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  if (gmtime_r(&seconds, &tm) == nullptr) return "";
  std::array<char, 64> buffer{};
  std::string out;
  if (date) {
    const auto n = std::strftime(buffer.data(), buffer.size(), "%a ", &tm);
    // The day is added by hand because %d would pad it, giving "01" where "1" is wanted.
    out += std::string(buffer.data(), n) + std::to_string(tm.tm_mday);
    const auto m = std::strftime(buffer.data(), buffer.size(), " %b %Y, ", &tm);
    out += std::string(buffer.data(), m);
  }
  const auto t = std::strftime(buffer.data(), buffer.size(), "%H:%M", &tm);
  out += std::string(buffer.data(), t);
  if (zone) {
    if (offset_s == 0) {
      out += " UTC";
    } else {
      // Hours and minutes are taken from the absolute value and the sign is written separately. An
      // offset of -12600 gives 3 hours and 210 % 60 = 30 minutes, so " UTC-03:30".
      const auto magnitude = offset_s < 0 ? -offset_s : offset_s;
      std::array<char, 16> z{};
      std::snprintf(z.data(), z.size(), " UTC%c%02d:%02d", offset_s < 0 ? '-' : '+',
                    magnitude / 3600, magnitude / 60 % 60);
      out += z.data();
    }
  }
  return out;
}

// When an event starts, with year and zone; empty when `starts` does not read.
std::string event_start(const Value& event) {
  // The offset comes from the text of `starts` itself, so the time is shown as written there and
  // not in the visitor's or the server's zone.
  const auto starts = str(event, "starts");
  const auto at = ventrel::time::parse_rfc3339_ms(starts);
  const auto offset = ventrel::time::rfc3339_offset_seconds(starts);
  if (!at || !offset) return "";
  return wall_clock(*at, *offset, true, true);
}

// An event's date, time with its zone, and place, as its page shows them.
void event_html(std::string& out, const Value& event) {
  if (!event.is_object()) return;
  const auto starts = str(event, "starts");
  const auto at = ventrel::time::parse_rfc3339_ms(starts);
  const auto offset = ventrel::time::rfc3339_offset_seconds(starts);
  // Without a start that reads, the whole block is left out, the place included.
  if (!at || !offset) return;
  out += "<dl class=\"event\"><dt>When</dt><dd><time datetime=\"" + esc(starts) + "\">";
  const auto duration = ventrel::content::parse_duration_ms(str(event, "duration"));
  if (duration) {
    const auto end = *at + *duration;
    // The first 16 characters hold the whole date and no digit of the time: "Sat 1 May 2027, " and
    // "Sat 15 May 2027," are both 16 long. From 10:00, 90 minutes give "Sat 1 May 2027,
    // 10:00–11:30 UTC+02:00". An event from 22:00 for three hours ends on another date, so its end
    // is written in full after "until".
    const bool same_day = wall_clock(*at, *offset, true, false).substr(0, 16) ==
                              wall_clock(end, *offset, true, false).substr(0, 16) &&
                          *duration < 86400000;
    out += esc(wall_clock(*at, *offset, true, false));
    out += same_day ? "–" + esc(wall_clock(end, *offset, false, true))
                    : " until " + esc(wall_clock(end, *offset, true, true));
  } else {
    out += esc(wall_clock(*at, *offset, true, true));
  }
  out += "</time></dd>";
  if (has(event, "place")) out += "<dt>Where</dt><dd>" + esc(str(event, "place")) + "</dd>";
  out += "</dl>";
}

// Whether `segment` is one of the path's segments.
bool path_has_segment(std::string_view path, std::string_view segment) {
  // Compares whole segments: "/events/spring/signup" has "spring" but not "spr". The empty segment
  // is refused because str gives it for a resource without a key, and such a resource must not
  // match any address.
  if (segment.empty()) return false;
  while (!path.empty()) {
    if (path.front() == '/') path.remove_prefix(1);
    const auto slash = path.find('/');
    if (path.substr(0, slash) == segment) return true;
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
  }
  return false;
}

// The page's own data says there is no such item: a key-value resource of the page keyed by
// a part of its address (the route's parameter, filled in) has no entry.
bool no_such_item(const View& view, const Value& question) {
  for (const auto& alternative : member(question, "alternatives"))
    for (const auto& feature : member(alternative, "features")) {
      const auto& resource = member(feature, "resource");
      // Other resources may be empty without the page being wrong. Just a key that is part of the
      // address says that the address itself names an item.
      if (!path_has_segment(view.request.path, str(resource, "key")) ||
          str(member(resource, "source"), "kind") != "kv")
        continue;
      const auto found = call(view.context, "/api/get_resource",
                              {{"question_id", view.request.path},
                               {"alternative", str(alternative, "name")},
                               {"feature_name", str(feature, "name")}});
      // The exact message is needed: a store that does not answer or a visitor without access must
      // not turn the page into a 404. In those cases the page is written and the feature reports
      // its own trouble.
      if (!found.ok && found.available && found.error == "resource key not found") return true;
    }
  return false;
}

// Writes the page's own article. Receipt, confirmation and failures come before the gate check,
// since a gated page ends there and they would otherwise miss their place. A closed gate leaves
// out the alternatives, so their forms are not offered.
void question_html(std::string& out, View& view, const Value& page) {
  const auto& question = member(page, "question");
  const auto& gate = member(page, "chain_gate");
  out += "<article class=\"question\"><h1>" + esc(str(question, "name")) + "</h1>";
  if (has(question, "description"))
    out += "<p class=\"lead\">" + esc(str(question, "description")) + "</p>";
  const auto& responsible = member(question, "responsible");
  if (responsible.is_object()) {
    const auto contact = str(responsible, "contact");
    out += "<p class=\"responsible\">Responsible: " + esc(str(responsible, "name"));
    if (!contact.empty()) {
      // An "@" alone marks a mail address. With a colon as well, as in a handle like "@team:host",
      // the contact stays plain text.
      const bool mail =
          contact.find('@') != std::string::npos && contact.find(':') == std::string::npos;
      out += " · " + (mail ? "<a href=\"mailto:" + esc(contact) + "\">" + esc(contact) + "</a>"
                           : esc(contact));
    }
    out += "</p>";
  }
  event_html(out, member(question, "event"));
  receipt_html(out, view, view.request.path, &question);
  done_html(out, view, question);
  failure_html(out, view, "/api/transition_answers");
  // With a chosen alternative the message is left for that alternative's form. Without one no form
  // would claim it, so it is shown here.
  if (view.chosen.empty()) failure_html(out, view, "/api/submit_answer");
  // An open page has no such pair; a closed one names the route to answer first and its title,
  // which may be empty.
  if (gate.is_array() && gate.size() == 2) {
    const auto route = text_of(gate[0]);
    auto name = text_of(gate[1]);
    if (name.empty()) name = route;
    out +=
        "<section class=\"gate\" aria-labelledby=\"gate-title\"><h2 id=\"gate-title\">Answer "
        "another page first</h2><p>This page opens once you have answered ";
    // "/events/[slug]" is cut at the bracket to "/events/" and then to "/events", a page that can
    // be linked. For "/[slug]" the remaining "/" is kept.
    const auto bracket = route.find('[');
    if (bracket == std::string::npos) {
      out += "<a href=\"" + esc(route) + "\">" + esc(name) + "</a>";
    } else {
      // A pattern: any page under its fixed part opens it; link to that part.
      auto section = route.substr(0, bracket);
      while (section.size() > 1 && section.ends_with('/')) section.pop_back();
      if (section.empty()) section = "/";
      auto section_name = str(question_at(view, section), "name");
      if (section_name.empty()) section_name = section;
      out +=
          "one of the pages under <a href=\"" + esc(section) + "\">" + esc(section_name) + "</a>";
    }
    out += ".</p></section></article>";
    return;
  }
  const auto group = str(question, "qualifies");
  // A page that names no group is open to everyone, signed in or not.
  const bool may_answer = group.empty() || in_group(view.user, group);
  if (!may_answer) who_may_answer(out, view, group);
  alternatives_html(out, view, question, may_answer);
  out += "</article>";
}

// Adds the two lists of the start page. Each comes from its own operation, and a list whose
// operation fails or gives no array is left out, heading included, so the rest of the page still
// appears.
void start_lists(std::string& out, View& view) {
  const auto qualifying = call(view.context, "/api/list_qualifying_questions",
                               {{"has_chain", view.chain ? "true" : "false"}});
  if (qualifying.ok && qualifying.value.is_array()) {
    out +=
        "<section class=\"list\" aria-labelledby=\"now-title\"><h2 id=\"now-title\">You can "
        "answer now</h2>";
    std::string links;
    for (const auto& pair : qualifying.value)
      // Not the page the visitor is on.
      if (pair.is_array() && pair.size() == 2 && text_of(pair[0]) != view.request.path)
        links +=
            "<li><a href=\"" + esc(text_of(pair[0])) + "\">" + esc(text_of(pair[1])) + "</a></li>";
    out += links.empty() ? "<p class=\"empty\">Nothing for you right now.</p>"
                         : "<ul class=\"links\">" + links + "</ul>";
    out += "</section>";
  }
  const auto announcements = call(view.context, "/api/list_announcements", {});
  if (announcements.ok && announcements.value.is_array()) {
    out +=
        "<section class=\"list\" aria-labelledby=\"soon-title\"><h2 id=\"soon-title\">Coming up"
        "</h2>";
    if (announcements.value.empty()) {
      out += "<p class=\"empty\">No events announced.</p>";
    } else {
      out += "<ul class=\"events\">";
      // Each announcement's page is read for its exact start, which costs one operation call per
      // event. If that gives nothing, the announcement's own wording is used.
      for (const auto& a : announcements.value) {
        // With year and zone, as the event's own page shows it.
        auto when = event_start(member(question_at(view, str(a, "id")), "event"));
        if (when.empty()) when = str(a, "when");
        out += "<li><a href=\"" + esc(str(a, "id")) + "\">" + esc(str(a, "name")) +
               "</a><span class=\"when\">" + esc(when) + " · " + esc(str(a, "relative")) +
               "</span>";
        if (has(a, "place")) out += "<span class=\"place\">" + esc(str(a, "place")) + "</span>";
        out += "</li>";
      }
      out += "</ul>";
    }
    out += "</section>";
  }
}

// Operations and comparisons work with the readable address: "/caf%C3%A9" is looked up as "/café".
std::string decoded_path(std::string_view raw) {
  std::string out;
  ventrel::percent::decode(out, raw);
  return out;
}

}  // namespace

namespace {

// A one-time cookie's JSON value, or null.
Value cookie_json(const Request& request, std::string_view name) {
  // Absent, undecodable, malformed or not an object: each of these ends in null, so a damaged
  // cookie just means there is nothing to show.
  if (const auto raw = cookie(request, name))
    if (const auto text = from_base64_url(*raw))
      if (auto parsed = ventrel::json::parse(*text); parsed && parsed->is_object())
        return std::move(*parsed);
  return Value();
}

}  // namespace

Response render_page(const Request& request, const Context& context, const PageSettings& settings) {
  // The View refers to this copy and not to the original request, so it is made first and lives as
  // long as the View does. Every writer therefore sees the decoded address.
  Request decoded = request;
  decoded.path = decoded_path(request.path);
  View view(decoded, context, settings);
  view.query = ventrel::form::parse(request.query);
  view.chain = visitor_chain(request);
  view.heads = visitor_heads(request);
  view.failure = failure_of(view.query, settings.seal);
  // Translated once and kept, because every call may log an entry and make a new reference; the
  // page and the log have to agree on it.
  if (view.failure) view.plain = visitor_failure(view.failure->path, view.failure->message);
  view.chosen = query_value(view.query, "alt");
  view.receipt = cookie_json(request, kReceiptCookie);
  view.done = cookie_json(request, kDoneCookie);
  if (const auto typed = cookie(request, kTypedCookie)) {
    // Kept only for the failure it came back with; shown once either way.
    if (const auto text = from_base64_url(*typed); text && view.failure)
      view.typed = ventrel::form::parse(*text);
    // Adding the deletion here also clears typed values that could not be decoded or came back
    // without a failure.
    view.set_cookies.push_back(cookie_header(kTypedCookie, "", "0", settings.secure_cookies));
  }
  if (view.done.is_object())
    view.set_cookies.push_back(cookie_header(kDoneCookie, "", "0", settings.secure_cookies));

  const auto site_call = call(context, "/api/get_site", {});
  // An empty object makes each lookup give an empty string, so the page is still written, with
  // general words for the title.
  const Value site = site_call.ok ? site_call.value : Value::object();
  const auto user_call = call(context, "/api/current_user", {});
  // If the user cannot be read the page is shown as to a visitor who is not signed in.
  if (user_call.ok) view.user = user_call.value;

  std::string main_html;
  int status = 200;
  std::string title = str(site, "title");
  const bool start = view.request.path == "/";

  ventrel::form::Pairs args{{"path", view.request.path}};
  if (view.chain) args.emplace_back("chain", *view.chain);
  // Asked first with the latest chain. Should the gate be closed, the loop below asks again with
  // the older heads, newest first, and stops at the first that opens it. That head is kept in
  // page_chain for the forms. A visitor none of whose heads fit keeps the first result, gate
  // included.
  auto page = call(context, "/api/get_question", args);
  // A gate any of the visitor's recent answers opened stays open.
  if (page.ok && member(page.value, "chain_gate").is_array())
    for (const auto& head : view.heads) {
      // This head was already tried in the call above.
      if (view.chain && head == *view.chain) continue;
      auto other =
          call(context, "/api/get_question", {{"path", view.request.path}, {"chain", head}});
      if (other.ok && other.value.is_object() && !member(other.value, "chain_gate").is_array()) {
        page = std::move(other);
        view.page_chain = head;
        break;
      }
    }
  const bool missing_item =
      page.ok && page.value.is_object() && no_such_item(view, member(page.value, "question"));
  if (page.ok && page.value.is_object() && !missing_item) {
    title = str(member(page.value, "question"), "name");
    question_html(main_html, view, page.value);
  } else if (!start) {
    // A successful call that gave no page, a missing item and a host without the operation are all
    // 404. Just an operation that failed gives 500, with a reference to its log entry.
    status = page.ok || !page.available ? 404 : 500;
    title = status == 404 ? "Page not found" : "Something went wrong";
    main_html += "<article class=\"question\"><h1>" + esc(title) + "</h1><p class=\"lead\">";
    if (status == 404) {
      main_html +=
          missing_item ? "There is no such item here." : "There is no page at this address.";
    } else {
      const auto failure = visitor_failure("/api/get_question", page.error);
      main_html += "The page could not be loaded right now; please try again in a moment." +
                   (failure.reference.empty()
                        ? std::string()
                        : " Reference <code class=\"ref\">" + failure.reference + "</code>.");
    }
    main_html += "</p><p><a class=\"button\" href=\"/\">Go to the start page</a></p></article>";
  } else {
    // A site without a page at "/" still gets a start page: the lists below.
    main_html += "<h1>" + esc(title.empty() ? "Welcome" : title) + "</h1>";
  }
  // Comes after the page is written, because who_may_answer finds out during the writing that the
  // visitor is in the wrong group.
  if (view.refused) status = 403;
  if (view.failure && !view.failure_shown)
    main_html =
        "<p class=\"error\" role=\"alert\">" + failure_text(*view.plain) + "</p>" + main_html;
  // What no writer claimed is put on top. The receipt is added after the failure and so ends up
  // above it.
  if (!view.receipt_shown) {
    std::string receipt;
    receipt_html(receipt, view, "", nullptr);
    main_html = receipt + main_html;
  }
  if (start) start_lists(main_html, view);
  // Has to come after both chances to show the receipt: a cookie is cleared once its receipt is on
  // the page.
  if (view.receipt_shown)
    view.set_cookies.push_back(cookie_header(kReceiptCookie, "", "0", settings.secure_cookies));
  if (title.empty()) title = "Welcome";
  return html_response(status, view, title, site, main_html, start);
}

Response render_notice(const Request& request, const Context& context, const PageSettings& settings,
                       int status, std::string_view title, std::string_view message,
                       const NoticeAction& action) {
  // The View gets no chain, receipt, failure or typed values, so a notice shows none of them and
  // leaves the one-time cookies for the next real page.
  View view(request, context, settings);
  const auto site_call = call(context, "/api/get_site", {});
  const Value site = site_call.ok ? site_call.value : Value::object();
  if (const auto user_call = call(context, "/api/current_user", {}); user_call.ok)
    view.user = user_call.value;
  std::string main_html = "<article class=\"question\"><h1>" + esc(title) +
                          "</h1><p class=\"lead\">" + esc(message) + "</p>";
  // An action that changes something is a form with a button, any other a link beside the one to
  // the start page. With an empty label there is no action.
  if (!action.label.empty() && action.post)
    main_html += "<form method=\"post\" action=\"" + esc(action.address) +
                 "\"><button type=\"submit\" class=\"primary\">" + esc(action.label) +
                 "</button></form>";
  main_html += "<p class=\"actions\">";
  if (!action.label.empty() && !action.post)
    main_html += "<a class=\"button primary\" href=\"" + esc(action.address) + "\">" +
                 esc(action.label) + "</a> ";
  main_html += "<a class=\"button\" href=\"/\">Go to the start page</a></p></article>";
  return html_response(status, view, title, site, main_html, false);
}

namespace {

// Success and refusal both answer a plain post with a redirect; the error parameter in its address
// tells them apart. Header names are compared without regard to case.
bool failed_redirect(const Response& response) {
  for (const auto& [name, value] : response.headers)
    if (ventrel::ascii::iequals(name, "location")) return value.find("__err=") != std::string::npos;
  return false;
}

// A refused plain post goes back to its page with what was typed, kept for one showing in a
// cookie of this host rather than in the address the signed failure rides in.
void keep_typed(Response& response, std::string_view body, const PageSettings& settings) {
  if (response.status != 302 || !failed_redirect(response)) return;
  ventrel::form::Pairs kept;
  // Keeps the fields a visitor filled in and the two that typed_for compares. The parent hash and
  // the idempotency key stay out: the page shown next writes its own, with a fresh token.
  for (auto& [name, value] : ventrel::form::parse(body))
    if (name == "question_id" || name == "alternative" || name == "item_id" || name == "email" ||
        name.starts_with("r.") || name.starts_with("j.") || name.starts_with("jm."))
      kept.emplace_back(std::move(name), std::move(value));
  const auto text = ventrel::form::serialize(kept);
  // Values that are too long are dropped as a whole, so the form comes back empty rather than half
  // filled. The failure itself travels in the address and is still shown.
  if (text.size() > kMaxTypedBytes) return;
  response.headers.emplace_back(
      "Set-Cookie",
      cookie_header(kTypedCookie, ventrel::base64::url(text, ventrel::base64::Padding::Drop), "600",
                    settings.secure_cookies));
}

}  // namespace

Response answer_form_post(const Request& request, const Context& context,
                          const PageSettings& settings) {
  // Turns the fields of a plain form into the arguments of the submit operation, runs it with the
  // visitor's own headers, and then adds the cookies for the next page. The host's own not-found
  // answer is given when the operation is not registered.
  const auto* operation = ventrel::server::find_operation("/api/submit_answer");
  if (operation == nullptr) {
    Response response{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "not found"};
    add_security_headers(response);
    return response;
  }
  ventrel::form::Pairs args;
  // The prefixed fields are gathered here and sent as one JSON text. "r.city" with Oslo and
  // "jm.days" sent twice, with the JSON strings mon and tue, become {"city": "Oslo", "days":
  // ["mon", "tue"]}.
  Value responses = Value::object();
  std::string alternative;
  for (const auto& [name, value] : ventrel::form::parse(request.body)) {
    if (name == "question_id" || name == "parent_hash" || name == "idempotency_key") {
      args.emplace_back(name, value);
    } else if (name == "alternative") {
      alternative = value;
      args.emplace_back(name, value);
    } else if (name.starts_with("r.")) {
      // A browser sends empty inputs too. Leaving them out makes an unanswered optional field
      // absent instead of an empty answer.
      if (!value.empty()) responses[name.substr(2)] = value;
    } else if (name.starts_with("j.") || name.starts_with("jm.")) {
      const bool many = name.starts_with("jm.");
      const auto key = name.substr(many ? 3 : 2);
      if (value.empty()) continue;
      auto parsed = ventrel::json::parse(value);
      // Text that is not JSON is kept as a plain string, so the operation gets to judge it.
      Value item = parsed ? std::move(*parsed) : Value(value);
      if (many) {
        // The list is made with the first value, so even a single choice arrives as a list and no
        // choice leaves the key out.
        if (!responses.contains(key)) responses[key] = Value::array();
        responses[key].push_back(std::move(item));
      } else {
        responses[key] = std::move(item);
      }
    }
  }
  args.emplace_back("responses_json", ventrel::json::dump(responses));

  // Unlike call, this passes all of the visitor's headers on, so the operation sees the cookies
  // and the Referer of the real request.
  Request inner{"POST", "/api/submit_answer", request.headers, ventrel::form::serialize(args)};
  // The page the form was on, marked with the alternative, so a failure shows beside it.
  if (const auto referer = request.header("referer"); referer && !alternative.empty()) {
    std::string target(*referer);
    const auto hash = target.find('#');
    if (hash != std::string::npos) target.resize(hash);
    const auto question = target.find('?');
    std::string base = target.substr(0, question);
    // The old choice and the old failure are removed from the query before the new choice is
    // added, so repeated refusals do not pile up: "/signup?alt=Join&__err=x" becomes
    // "/signup?alt=Watch" when Watch was sent. Other parameters are kept.
    ventrel::form::Pairs kept;
    if (question != std::string::npos)
      for (auto& pair : ventrel::form::parse(std::string_view(target).substr(question + 1)))
        if (pair.first != "alt" && pair.first != "__path" && pair.first != "__err" &&
            pair.first != "__sig")
          kept.push_back(std::move(pair));
    kept.emplace_back("alt", alternative);
    // The old header goes first, leaving one Referer for the operation to read.
    std::erase_if(inner.headers,
                  [](const auto& h) { return ventrel::ascii::iequals(h.first, "referer"); });
    inner.headers.emplace_back("Referer", base + "?" + ventrel::form::serialize(kept));
  }
  auto response = operation->handler(inner, context);
  // Needs the inner request, which holds responses_json. keep_typed takes the original body
  // instead, since the field names with their prefixes exist just there.
  remember_submission(response, inner, context, settings);
  keep_typed(response, request.body, settings);
  return response;
}

Response self_transition_form_post(const Request& request, const Context& context,
                                   const PageSettings& settings) {
  const auto* operation = ventrel::server::find_operation("/api/self_transition_answer");
  if (operation == nullptr) {
    Response response{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "not found"};
    add_security_headers(response);
    return response;
  }
  // The form's fields already have the names the operation expects, so the body is passed on
  // unchanged.
  Request inner{"POST", "/api/self_transition_answer", request.headers, request.body};
  auto response = operation->handler(inner, context);
  keep_typed(response, request.body, settings);
  // A redirect without an error is a success. The cookie then tells the page what was done, and
  // done_html shows it if the address matches question_id.
  if (response.status == 302 && !failed_redirect(response)) {
    std::string question_id;
    std::string alternative;
    std::string item_id;
    for (const auto& [name, value] : ventrel::form::parse(request.body)) {
      if (name == "question_id") question_id = value;
      if (name == "alternative") alternative = value;
      if (name == "item_id") item_id = value;
    }
    ventrel::json::Writer w;
    w.begin_object()
        .key("question_id")
        .string(question_id)
        .key("alternative")
        .string(alternative)
        .key("item_id")
        .string(item_id)
        .end_object();
    response.headers.emplace_back(
        "Set-Cookie",
        cookie_header(kDoneCookie, ventrel::base64::url(w.text(), ventrel::base64::Padding::Drop),
                      "600", settings.secure_cookies));
  }
  return response;
}

VisitorFailure visitor_failure(std::string_view path, std::string_view message) {
  // Refusals a visitor can act on, in words for them; everything else is ours to look into.
  struct Known {
    std::string_view message;
    std::string_view text;
    std::string_view concerns;
  };
  // The first text must equal the operation's message exactly; a message worded differently falls
  // through to the general sentence. The last one names what the refusal is about: "next" lets
  // answer_form mark a field, "receipt" makes self_transition_form mark its inputs, and empty
  // marks nothing.
  static constexpr Known kKnown[] = {
      {"this answer is missing what the next page needs", "Please choose this before going on.",
       "next"},
      {"not authorized for this question",
       "This page is for members only: sign in as a member to answer it.", ""},
      {"unknown alternative",
       "This choice is no longer offered. Please reload the page and choose again.", ""},
      {"unknown question",
       "This page is no longer offered. Please start again from the start page.", ""},
      {"this alternative isn't open yet", "This choice is not open yet.", ""},
      {"not found",
       "No open answer has this receipt and e-mail address. Please check both and try again.",
       "receipt"},
      {"already processed", "This has already been handled, so it can no longer be changed here.",
       "receipt"},
      {"not signed in", "Please sign in first.", ""},
      {"not authorized", "Your account may not do this.", ""},
  };
  for (const auto& known : kKnown)
    if (message == known.message)
      return VisitorFailure{std::string(known.text), std::string(known.concerns), ""};
  // The visitor gets a general sentence and a reference, while the log gets the real message under
  // the same reference. Every call makes a new pair, so a caller should call once and keep the
  // result.
  VisitorFailure out{"Sorry, this could not be done right now. Please try again in a moment.", "",
                     new_reference()};
  ventrel::log::emit(ventrel::log::Level::Warn, "ventrel_server", "a failure shown to a visitor",
                     {{"reference", out.reference},
                      {"operation", std::string(path)},
                      {"error", std::string(message)}});
  return out;
}

void remember_submission(Response& response, const Request& request, const Context& context,
                         const PageSettings& settings) {
  // Both kinds of answer are read for a chain hash in a JSON body: 200 for a script and 302 for a
  // plain form. A refused post that carries no such hash ends at the checks below and changes no
  // cookies.
  if (response.status != 200 && response.status != 302) return;
  auto result = ventrel::json::parse(response.body);
  if (!result || !result->is_object()) return;
  const auto hash = str(*result, "chain_hash");
  if (!is_chain_hash(hash)) return;
  std::string question_id;
  std::string alternative;
  Value responses;
  for (const auto& [name, value] : ventrel::form::parse(request.body)) {
    if (name == "question_id") question_id = value;
    if (name == "alternative") alternative = value;
    if (name == "responses_json")
      if (auto parsed = ventrel::json::parse(value); parsed && parsed->is_object())
        responses = std::move(*parsed);
  }
  // The responses as the form asked for them: by their labels, in the form's order.
  std::string summary;
  if (responses.is_object()) {
    const auto page = call(context, "/api/get_question", {{"path", question_id}});
    std::vector<std::string> said;
    // Adds one answer to the summary and remembers its key, so the second pass cannot repeat it.
    // Keys without a response are passed over.
    const auto say = [&](const std::string& key, const std::string& label) {
      const auto found = responses.find(key);
      if (found == responses.end() || std::find(said.begin(), said.end(), key) != said.end())
        return;
      said.push_back(key);
      // "Label: value", or "Question? value" when the label already ends in its own mark.
      const bool marked = !label.empty() && (label.back() == '?' || label.back() == ':');
      // Labels "City" and "Coming?" with Oslo and yes give "City: Oslo; Coming? yes".
      summary += (summary.empty() ? "" : "; ") + label + (marked ? " " : ": ") + cell_text(*found);
    };
    const auto& chosen = alternative_named(member(page.value, "question"), alternative);
    for (const auto& feature : member(chosen, "features"))
      for (const auto& requirement : member(feature, "requirements")) {
        const auto name = str(requirement, "name");
        const auto label = str(requirement, "label");
        say(name, label.empty() ? humanise(name) : label);
      }
    // Picks up responses the form does not ask for. It also covers a question that could not be
    // read: no labels were found then, and each response appears under its own name.
    for (const auto& [key, _] : responses.items()) say(key, humanise(key));
  }
  // What a self transition asks for again.
  const auto email = clipped(str(responses, "email"), kMaxSummaryBytes);
  // The new head first, then the earlier ones: gates they opened stay open.
  std::string heads = hash;
  // The dots plus one are the number of heads so far. A new C before the stored "B.A" gives
  // "C.B.A", and once there are twelve the oldest is no longer added.
  for (const auto& head : visitor_heads(request))
    if (head != hash &&
        static_cast<std::size_t>(std::count(heads.begin(), heads.end(), '.')) + 1 < kMaxHeads)
      heads += "." + head;
  ventrel::json::Writer w;
  w.begin_object()
      .key("question_id")
      .string(question_id)
      .key("alternative")
      .string(alternative)
      .key("next")
      .value(member(*result, "next"))
      .key("chain_hash")
      .string(hash)
      .key("summary")
      .string(clipped(summary, kMaxSummaryBytes))
      .key("email")
      .string(email)
      .end_object();
  // The chain and the heads last 30 days, so gates stay open between visits, while the receipt
  // below lasts ten minutes and is cleared once shown. The receipt is base64, because JSON
  // contains quotes and commas that a cookie value may not hold.
  response.headers.emplace_back(
      "Set-Cookie", cookie_header(kChainCookie, hash, kChainMaxAge, settings.secure_cookies));
  response.headers.emplace_back(
      "Set-Cookie", cookie_header(kHeadsCookie, heads, kChainMaxAge, settings.secure_cookies));
  response.headers.emplace_back(
      "Set-Cookie",
      cookie_header(kReceiptCookie, ventrel::base64::url(w.text(), ventrel::base64::Padding::Drop),
                    "600", settings.secure_cookies));
}

}  // namespace host
