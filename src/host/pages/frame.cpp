/*
 * Builds whole HTML responses: page content arrives as a Writer fragment, and html_response wraps
 * it in the head, site header, optional hero and footer. The notice writers share one View, which
 * holds what the request brought along and records what has been shown, so they can be called from
 * several places and still print once. They have to write into the fragment before html_response
 * gets it, because the fragment is appended whole. render_notice makes its own View and ends in
 * html_response too, while visitor_failure supplies the wording that failure_text prints.
 */
#include "host/pages/frame.hpp"

#include "host/pages/kit.hpp"
#include "host/web.hpp"
#include "ventrel/support/ascii.hpp"
#include "ventrel/support/log.hpp"

namespace host {

namespace page {

using html::Writer;
using page_kit::alternative_named;
using page_kit::humanise;
using page_kit::str;
using ventrel::content::Question;
using ventrel::content::SiteConfig;
using ventrel::json::Value;
using ventrel::server::Response;

std::string typed_value(const View& view, std::string_view name) {
  // An absent field and one left blank both come back as "", and of repeated fields the first
  // counts.
  return page_kit::query_value(view.typed, name);
}

bool typed_for(const View& view, std::string_view alternative) {
  // Page and alternative must both match, so values typed into one form do not turn up in another
  // form or on another page.
  return !view.typed.empty() && typed_value(view, "question_id") == view.request.path &&
         typed_value(view, "alternative") == alternative;
}

std::optional<Notice> failure_of(const ventrel::form::Pairs& query, const Seal* seal) {
  // Without a seal no signature can be checked, so the failure is dropped instead of shown
  // unverified.
  if (seal == nullptr) return std::nullopt;
  // Searches from the back, unlike page_kit::query_value, which returns the first match and would
  // bring up an older failure here.
  const auto last = [&](std::string_view name) -> std::optional<std::string> {
    for (auto it = query.rbegin(); it != query.rend(); ++it)
      if (it->first == name) return it->second;
    return std::nullopt;
  };
  const auto err = last("__err");
  const auto path = last("__path");
  const auto signature = last("__sig");
  if (!err || !path || !signature || err->empty()) return std::nullopt;
  const auto decoded = page_kit::from_base64_url(*err);
  // The path is verified together with the text, so a message signed for one operation does not
  // pass for another.
  if (!decoded || !seal->verify(*path, *decoded, *signature)) return std::nullopt;
  const auto bar = decoded->find('|');
  // Drops everything through the first '|': "a|b|c" gives "b|c", and text without a bar stays
  // whole. The cut must follow verify, which needs the text as it was signed.
  return Notice{*path, bar == std::string::npos ? *decoded : decoded->substr(bar + 1)};
}

std::string sign_in_link(const View& view) {
  // From a sign-in route itself (a refused sign-in), back to the start.
  const std::string back = view.request.path.starts_with("/auth/") ? "/" : view.request.path;
  // Encoded because the path becomes a query value: a bare '&' in it would end return_to early.
  return "/auth/login?return_to=" + page_kit::form_value(back);
}

std::string display_name(const ventrel::auth::User& user) {
  return user.display_name.empty() ? user.username : user.display_name;
}

namespace {

// Reads view.user, so the caller has to fill that in first. With no user and settings.sign_in off,
// the account nav stays empty.
void header(Writer& out, const View& view, const SiteConfig& site) {
  const auto title = site.title.value_or("");
  const auto wordmark = site.wordmark.value_or("");
  out.open("header").attr("class", "site").open("a").attr("class", "brand").attr("href", "/");
  // Hidden from screen readers, since the title beside it already names the link.
  if (!wordmark.empty())
    out.open("span").attr("class", "wordmark").attr("aria-hidden", "true").text(wordmark).close();
  out.open("span").attr("class", "title").text(title.empty() ? "Home" : title).close().close();
  out.open("nav").attr("class", "account").attr("aria-label", "Account");
  if (view.user) {
    out.open("span").attr("class", "who").text("Signed in as ");
    out.element("strong", display_name(*view.user)).close();
    // A form and not a link, because a plain link cannot send a POST.
    out.open("form").attr("method", "post").attr("action", "/auth/logout");
    out.open("button").attr("type", "submit").attr("class", "quiet").text("Sign out");
    out.close().close();
  } else if (view.settings.sign_in) {
    out.open("a").attr("class", "button quiet").attr("href", sign_in_link(view));
    out.text("Sign in").close();
  }
  out.close().close();
}

// substr stops at the end of the text, so a hash shorter than eight characters, even an empty one,
// comes back whole.
std::string short_ref(std::string_view hash) { return std::string(hash.substr(0, 8)); }

}  // namespace

Response html_response(int status, const View& view, std::string_view title, const SiteConfig& site,
                       Writer main, bool hero) {
  // markup() also ends a start tag still pending in the fragment and asserts that its elements are
  // closed. The reference serves just for the size below and must not be read once main has been
  // moved.
  const auto& main_html = main.markup();
  Writer out;
  // The 2048 bytes are an allowance for the frame around the content; a longer page still grows
  // the string as usual.
  out.reserve(main_html.size() + 2048);
  const auto site_title = site.title.value_or("");
  out.trusted_markup("<!doctype html>").open("html").attr("lang", "en").open("head");
  out.lone("meta").attr("charset", "utf-8");
  out.lone("meta").attr("name", "viewport").attr("content", "width=device-width, initial-scale=1");
  out.lone("meta").attr("name", "color-scheme").attr("content", "light dark");
  out.open("title").text(title);
  // Title "Join" on site "Club" reads "Join · Club"; when both are the same, the name stands once.
  if (!site_title.empty() && site_title != title) out.text(" · ").text(site_title);
  out.close();
  out.lone("link").attr("rel", "icon").attr("href", "/assets/favicon.svg");
  // Still an attribute of the icon link, whose start tag stays open until the next content.
  out.attr("type", "image/svg+xml");
  out.lone("link").attr("rel", "stylesheet").attr("href", "/assets/app.css");
  out.open("script").attr("type", "module").attr("src", "/assets/app.js").close();
  if (view.settings.preview_version != 0)
    out.lone("meta")
        .attr("name", "ventrel-preview")
        .attr("content", std::to_string(view.settings.preview_version));
  out.close().open("body");
  // Jumps to the id on main below, where tabindex -1 lets the element take focus without joining
  // the tab order.
  out.open("a").attr("class", "skip").attr("href", "#main").text("Skip to content").close();
  if (view.settings.preview_failure) {
    out.open("section").attr("class", "preview-failure").attr("role", "alert");
    out.attr("aria-label", "Content not reloaded");
    out.element("p", "The content changed but did not load; this is the last content that did.");
    out.element("pre", *view.settings.preview_failure).close();
  }
  header(out, view, site);
  if (hero) {
    const auto wordmark = site.wordmark.value_or("");
    out.open("section").attr("class", "hero").attr("id", "hero").attr("aria-label", "Welcome");
    // Has to come before the first child is opened, which would end the section's start tag.
    if (view.settings.hero_src) out.attr("data-hero-module", *view.settings.hero_src);
    out.open("p").attr("class", "hero-title");
    out.text(site_title.empty() ? "Welcome" : site_title).close();
    if (!wordmark.empty())
      out.open("p").attr("class", "hero-mark").attr("aria-hidden", "true").text(wordmark).close();
    out.close();
  }
  out.open("main").attr("id", "main").attr("tabindex", "-1").append(std::move(main)).close();
  out.open("footer").attr("class", "site");
  out.element("p", site_title.empty() ? "This site" : site_title).close();
  out.close().close();

  Response response{status, {{"Content-Type", "text/html; charset=utf-8"}}, {}};
  // The page can carry a visitor's name or receipt, so no cache may keep it.
  response.headers.emplace_back("Cache-Control", "no-store");
  add_security_headers(response);
  // One header for each cookie, because Set-Cookie values cannot be joined into a single
  // comma-separated header.
  for (const auto& c : view.set_cookies) response.headers.emplace_back("Set-Cookie", c);
  // A HEAD request gets the same status and headers, cookies included, with an empty body.
  if (view.request.method != "HEAD") response.body = std::move(out).take();
  return response;
}

// With text "Sorry." and reference "1a2b3c4d" this reads "Sorry. Reference 1a2b3c4d."; without a
// reference the text stands alone.
Writer failure_text(const VisitorFailure& failure) {
  Writer out;
  out.text(failure.text);
  if (!failure.reference.empty()) {
    out.text(" Reference ").open("code").attr("class", "ref").text(failure.reference).close();
    out.text(".");
  }
  return out;
}

void failure_html(Writer& out, View& view, std::string_view path) {
  // Callers must set view.plain whenever they set view.failure, since the wording is taken from
  // there. Once the flag is set, later calls print nothing, so a call beside the cause has to run
  // before the general one atop the page.
  if (!view.failure || view.failure->path != path || view.failure_shown) return;
  view.failure_shown = true;
  out.open("p").attr("class", "error").attr("role", "alert");
  out.append(failure_text(*view.plain)).close();
}

void receipt_html(Writer& out, View& view, std::string_view question_id,
                  const Question* page_question) {
  if (!view.receipt.is_object() || view.receipt_shown) return;
  const auto answered = str(view.receipt, "question_id");
  // With an answer on "/a" leading to "/b", the receipt appears on "/a" or "/b", whichever is
  // rendered first with this View, and is held back on "/c".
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
  // Owns a fetched question until the function returns; question, alternative and self below are
  // plain pointers into it.
  std::shared_ptr<const Question> looked_up;
  const Question* question = page_question;
  // page_question describes the page being shown, so it fits only when that is also the page
  // answered. On the next page the answered question is fetched, or the name and alternative would
  // be taken from the wrong page.
  if (page_question == nullptr || answered != question_id) {
    looked_up = page_kit::question_at(view.context, answered);
    question = looked_up.get();
  }
  std::string page_name = question != nullptr ? question->name.str() : "";
  // A question that is gone or has no name is called by its path.
  if (page_name.empty()) page_name = answered;
  // Null when the question was not found or has no alternative of that name. The receipt still
  // shows the choice and reference then, without the paragraph on what happens next.
  const auto* alternative =
      question != nullptr ? alternative_named(*question, alternative_name) : nullptr;
  const ventrel::content::SelfTransition* self =
      alternative != nullptr && alternative->self_transition ? &*alternative->self_transition
                                                             : nullptr;
  // The browser keeps what it needs of the receipt (web/app.js) to offer it back later.
  out.open("section").attr("class", "receipt").attr("role", "status");
  // These attributes, up to the e-mail one, all belong to the section's start tag and must precede
  // the heading.
  out.attr("aria-labelledby", "receipt-title").attr("data-receipt", hash);
  out.attr("data-question", answered).attr("data-alternative", alternative_name);
  out.attr("data-page", page_name).attr("data-summary", summary);
  if (self != nullptr)
    out.attr("data-self", self->label).attr("data-email", str(view.receipt, "email"));
  out.open("h2").attr("id", "receipt-title").text("Your answer is recorded").close().open("p");
  if (!answered.empty())
    out.text("On ").open("a").attr("href", answered).text(page_name).close().text(" you chose ");
  else
    out.text("You chose ");
  out.element("strong", alternative_name).text(".").close();
  if (!summary.empty()) out.open("p").attr("class", "summary").text(summary).close();
  out.open("p").attr("class", "hash-line").text("Reference ");
  out.open("code").attr("class", "ref").text(short_ref(hash)).close().close();
  out.open("details").attr("class", "full-ref").element("summary", "Full reference");
  out.open("code").attr("class", "hash").text(hash).close().close();
  // The self transition is tested first, so an alternative that also has record_as gets this text
  // alone.
  if (self != nullptr) {
    out.open("p").text("Staff will confirm it. Until then you can use “" + self->label.str() +
                       "” on ");
    out.open("a").attr("href", answered).text(page_name).close();
    out.text(" with this reference and your e-mail address.").close();
  } else if (alternative != nullptr && alternative->record_as) {
    out.element("p", "The team will see it; nothing else is needed from you.");
  }
  // No Continue button on the page it would lead to: for next "/b" it appears on "/a" but not on
  // "/b".
  if (!next.empty() && next != question_id) {
    // Looked up for its name alone; if the lookup yields nothing, the button still works and says
    // just "Continue".
    const auto next_question = page_kit::question_at(view.context, next);
    const std::string next_name = next_question ? next_question->name.str() : "";
    out.open("p").open("a").attr("class", "button primary").attr("href", next).text("Continue");
    if (!next_name.empty()) out.text(" to " + next_name);
    out.close().close();
  }
  out.close();
}

void done_html(Writer& out, View& view, const Question& question) {
  // A mismatch returns with view.done untouched, so the confirmation is not used up by another
  // page's question.
  if (!view.done.is_object() || str(view.done, "question_id") != view.request.path) return;
  const auto* alternative = alternative_named(question, str(view.done, "alternative"));
  if (alternative == nullptr || !alternative->self_transition) return;
  const auto& self = *alternative->self_transition;
  const auto item = str(view.done, "item_id");
  out.open("section").attr("class", "receipt").attr("role", "status");
  out.attr("aria-labelledby", "done-title").attr("data-done", item);
  out.open("h2").attr("id", "done-title").text("Done: " + self.label.str()).close();
  out.open("p").text("Your answer ");
  // The short form is shown, and the title attribute carries the full id.
  out.open("code").attr("class", "ref").attr("title", item).text(short_ref(item)).close();
  // "on_hold" becomes "On hold" through humanise and then "on hold", to read on in mid-sentence.
  out.text(" is now ").element("strong", ventrel::ascii::to_lower(humanise(self.to.str())));
  out.text(".").close().close();
  // Clearing the value makes a second call stop at the is_object test, so the confirmation prints
  // once.
  view.done = Value();
}

}  // namespace page

ventrel::server::Response render_notice(const ventrel::server::Request& request,
                                        const ventrel::server::Context& context,
                                        const PageSettings& settings, int status,
                                        std::string_view title, std::string_view message,
                                        const NoticeAction& action) {
  // Of the View's optional parts only the user is filled in below, so a notice carries no receipt
  // and sets no cookies through it.
  page::View view(request, context, settings);
  // site_of does not return null, so it can be dereferenced below; holding the pointer here keeps
  // the configuration alive until the response is built.
  const auto site = page_kit::site_of(context);
  view.user = page_kit::signed_in(context);
  html::Writer out;
  out.open("article").attr("class", "question").element("h1", title);
  out.open("p").attr("class", "lead").text(message).close();
  if (!action.label.empty() && action.post) {
    // Stands outside the paragraph of links because HTML ends an open p at a form's start tag.
    out.open("form").attr("method", "post").attr("action", action.address);
    out.open("button").attr("type", "submit").attr("class", "primary").text(action.label);
    out.close().close();
  }
  out.open("p").attr("class", "actions");
  if (!action.label.empty() && !action.post) {
    out.open("a").attr("class", "button primary").attr("href", action.address);
    out.text(action.label).close().text(" ");
  }
  out.open("a").attr("class", "button").attr("href", "/").text("Go to the start page");
  out.close().close().close();
  return page::html_response(status, view, title, *site, std::move(out), false);
}

// Looks the internal message up in a table of wordings for visitors. A match returns without a
// reference or a log entry; anything else gets a general apology with a new reference.
VisitorFailure visitor_failure(std::string_view path, std::string_view message) {
  // Refusals a visitor can act on, in words for them; everything else is ours to look into.
  struct Known {
    std::string_view message;
    std::string_view text;
    std::string_view concerns;
  };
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
  // The comparison is exact, so an internal message reworded elsewhere falls through to the
  // general apology until its entry here is changed too.
  for (const auto& known : kKnown)
    if (message == known.message)
      return VisitorFailure{std::string(known.text), std::string(known.concerns), ""};
  // The same reference goes to the page and to the log, which lets staff find the original message
  // from what a visitor quotes. The message itself stays out of the page.
  VisitorFailure out{"Sorry, this could not be done right now. Please try again in a moment.", "",
                     page_kit::new_reference()};
  ventrel::log::emit(ventrel::log::Level::Warn, "ventrel_server", "a failure shown to a visitor",
                     {{"reference", out.reference},
                      {"operation", std::string(path)},
                      {"error", std::string(message)}});
  return out;
}

}  // namespace host
