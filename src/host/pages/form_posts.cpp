/*
 * Rewrites each form post into a request for a registered operation, runs that operation's handler
 * directly and adjusts the response it gives. Answers are gathered from prefixed fields into one
 * JSON object, self transitions pass through unchanged, and desk moves become numbered items. A
 * redirect may mean success or refusal, and the two are told apart by "__err=" in its Location
 * header. Cookies are added only after the handler returns, since they depend on its status,
 * headers and body.
 */
#include <algorithm>
#include <vector>

#include "host/cookies.hpp"
#include "host/pages.hpp"
#include "host/pages/desk.hpp"
#include "host/pages/kit.hpp"
#include "ventrel/server/registry.hpp"
#include "ventrel/support/ascii.hpp"
#include "ventrel/support/base64.hpp"
#include "ventrel/support/json.hpp"
#include "ventrel/url/form.hpp"

// Plain form posts (scripting off): each is handed to its operation with the browser's own
// headers, so the operation's redirect is the answer; the host adds the cookies that carry
// the visitor's chain, receipt, what was typed and what was done to the page shown next.

namespace host {

namespace {

using page_kit::cell_text;
using page_kit::clipped;
using page_kit::humanise;
using page_kit::member;
using page_kit::str;
using ventrel::json::Value;
using ventrel::server::Context;
using ventrel::server::Request;
using ventrel::server::Response;

constexpr auto kChainMaxAge = "2592000";       // 30 days
constexpr std::size_t kMaxHeads = 12;          // chain heads kept for gates
constexpr std::size_t kMaxTypedBytes = 3000;   // what a refused plain post keeps for the page
constexpr std::size_t kMaxSummaryBytes = 240;  // a receipt's summary of the responses

// A cookie the next page shown reads once (and removes): `text` for ten minutes at most.
std::string one_time_cookie(std::string_view name, std::string_view text, bool secure) {
  // Unpadded base64url uses only letters, digits, "-" and "_", so quotes, commas and semicolons in
  // the text cannot break the cookie header.
  return set_cookie(name, ventrel::base64::url(text, ventrel::base64::Padding::Drop), "600",
                    secure);
}

// Header names are compared without regard to case, and the first Location decides. A response
// without one counts as not failed, so callers check the status as well.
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
  for (auto& [name, value] : ventrel::form::parse(body))
    if (name == "question_id" || name == "alternative" || name == "item_id" || name == "email" ||
        name.starts_with("r.") || name.starts_with("j.") || name.starts_with("jm."))
      kept.emplace_back(std::move(name), std::move(value));
  const auto text = ventrel::form::serialize(kept);
  // Text over the limit is dropped whole, since a cut could fall inside a pair. The limit applies
  // before base64 adds a third: 3000 bytes become 4000 characters, which still fits the roughly
  // 4096 bytes browsers allow a cookie.
  if (text.size() > kMaxTypedBytes) return;
  response.headers.emplace_back("Set-Cookie",
                                one_time_cookie(kTypedCookie, text, settings.secure_cookies));
}

}  // namespace

// A field's prefix tells how its value is read: "r." as text, "j." as JSON, "jm." as one JSON item
// of a list. So r.name=Ann, j.size=2, jm.tags="a" and jm.tags="b" give
// {"name":"Ann","size":2,"tags":["a","b"]}. Fields with other names are dropped, apart from the
// few copied as they are.
Response answer_form_post(const Request& request, const Context& context,
                          const PageSettings& settings) {
  const auto* operation = ventrel::server::find_operation("/api/submit_answer");
  if (operation == nullptr) {
    return page_kit::plain_not_found();
  }
  ventrel::form::Pairs args;
  Value responses = Value::object();
  std::string alternative;
  for (const auto& [name, value] : ventrel::form::parse(request.body)) {
    if (name == "question_id" || name == "parent_hash" || name == "idempotency_key") {
      args.emplace_back(name, value);
    } else if (name == "alternative") {
      alternative = value;
      args.emplace_back(name, value);
    } else if (name.starts_with("r.")) {
      // A text field left blank is sent by the browser all the same, so it is skipped here instead
      // of being recorded as an empty response.
      if (!value.empty()) responses[name.substr(2)] = value;
    } else if (name.starts_with("j.") || name.starts_with("jm.")) {
      const bool many = name.starts_with("jm.");
      const auto key = name.substr(many ? 3 : 2);
      if (value.empty()) continue;
      auto parsed = ventrel::json::parse(value);
      // A value that is not valid JSON is kept as a plain string, so what the visitor entered
      // still reaches the operation.
      Value item = parsed ? std::move(*parsed) : Value(value);
      if (many) {
        // The list is made on the first item, so a single choice also arrives as an array.
        if (!responses.contains(key)) responses[key] = Value::array();
        responses[key].push_back(std::move(item));
      } else {
        responses[key] = std::move(item);
      }
    }
  }
  args.emplace_back("responses_json", ventrel::json::dump(responses));

  Request inner{"POST", "/api/submit_answer", request.headers, ventrel::form::serialize(args)};
  // The page the form was on, marked with the alternative, so a failure shows beside it.
  if (const auto referer = request.header("referer"); referer && !alternative.empty()) {
    std::string target(*referer);
    const auto hash = target.find('#');
    if (hash != std::string::npos) target.resize(hash);
    // With alternative "b", "/ask?alt=a&x=1#top" becomes "/ask?x=1&alt=b". The marks of an earlier
    // failure are removed too, so a second try does not carry the first one's error along.
    const auto question = target.find('?');
    std::string base = target.substr(0, question);
    ventrel::form::Pairs kept;
    if (question != std::string::npos)
      for (auto& pair : ventrel::form::parse(std::string_view(target).substr(question + 1)))
        if (pair.first != "alt" && pair.first != "__path" && pair.first != "__err" &&
            pair.first != "__sig")
          kept.push_back(std::move(pair));
    kept.emplace_back("alt", alternative);
    // The browser's own header is removed first, whatever its case, so that the handler finds only
    // the rewritten one.
    std::erase_if(inner.headers,
                  [](const auto& h) { return ventrel::ascii::iequals(h.first, "referer"); });
    inner.headers.emplace_back("Referer", base + "?" + ventrel::form::serialize(kept));
  }
  auto response = operation->handler(inner, context);
  // The two calls need different bodies: remember_submission reads responses_json, which exists
  // only in the rewritten request, while keep_typed looks for the prefixed fields of the original
  // post.
  remember_submission(response, inner, context, settings);
  keep_typed(response, request.body, settings);
  return response;
}

Response self_transition_form_post(const Request& request, const Context& context,
                                   const PageSettings& settings) {
  const auto* operation = ventrel::server::find_operation("/api/self_transition_answer");
  if (operation == nullptr) {
    return page_kit::plain_not_found();
  }
  Request inner{"POST", "/api/self_transition_answer", request.headers, request.body};
  auto response = operation->handler(inner, context);
  keep_typed(response, request.body, settings);
  // The counterpart of keep_typed's own test, so one response never carries both what was typed
  // and the note of what was done.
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
    response.headers.emplace_back("Set-Cookie",
                                  one_time_cookie(kDoneCookie, w.text(), settings.secure_cookies));
  }
  return response;
}

// Expects a request in the operation's own form, with responses_json in its body. The response
// body is read even on a redirect, as the chain hash is taken from it; without a valid hash no
// cookie is set.
void remember_submission(Response& response, const Request& request, const Context& context,
                         const PageSettings& settings) {
  if (response.status != 200 && response.status != 302) return;
  auto result = ventrel::json::parse(response.body);
  if (!result || !result->is_object()) return;
  const auto hash = str(*result, "chain_hash");
  if (!page_kit::is_chain_hash(hash)) return;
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
    const auto question = page_kit::question_at(context, question_id);
    // Keys already written. A requirement that appears in two features is told once, and the last
    // pass over the responses adds only the keys that no requirement named.
    std::vector<std::string> said;
    const auto say = [&](const std::string& key, const std::string& label) {
      const auto found = responses.find(key);
      if (found == responses.end() || std::find(said.begin(), said.end(), key) != said.end())
        return;
      said.push_back(key);
      // "Label: value", or "Question? value" when the label already ends in its own mark.
      const bool marked = !label.empty() && (label.back() == '?' || label.back() == ':');
      summary += (summary.empty() ? "" : "; ") + label + (marked ? " " : ": ") + cell_text(*found);
    };
    // When the question or the alternative is not found, no labels are at hand and the last pass
    // writes the whole summary with humanised keys.
    if (const auto* chosen =
            question ? page_kit::alternative_named(*question, alternative) : nullptr)
      for (const auto& feature : chosen->features)
        for (const auto& requirement : feature.requirements) {
          const auto name = requirement.name.str();
          const auto label = requirement.label.value_or("");
          say(name, label.empty() ? humanise(name) : label);
        }
    for (const auto& [key, _] : responses.items()) say(key, humanise(key));
  }
  // What a self transition asks for again.
  const auto email = clipped(str(responses, "email"), kMaxSummaryBytes);
  // The new head first, then the earlier ones: gates they opened stay open.
  std::string heads = hash;
  // Heads are joined by dots, so the number held is the dots plus one. With 12 heads there are 11
  // dots, 11 + 1 is no longer below kMaxHeads, and further heads are left out.
  for (const auto& head : page_kit::visitor_heads(request))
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
  response.headers.emplace_back(
      "Set-Cookie", set_cookie(kChainCookie, hash, kChainMaxAge, settings.secure_cookies));
  // The chain cookie holds only the newest head and is replaced by each submission, while this one
  // keeps the earlier heads beside it.
  response.headers.emplace_back(
      "Set-Cookie", set_cookie(kHeadsCookie, heads, kChainMaxAge, settings.secure_cookies));
  response.headers.emplace_back("Set-Cookie",
                                one_time_cookie(kReceiptCookie, w.text(), settings.secure_cookies));
}

// Both kinds of desk move end up as a target state and a list of ids, so a single row and a bulk
// move share the code that follows.
Response desk_form_post(const Request& request, const Context& context) {
  const auto* operation = ventrel::server::find_operation("/api/transition_answers");
  if (operation == nullptr) {
    return page_kit::plain_not_found();
  }
  std::string question_id, alternative, feature, to, one;
  std::vector<std::string> picked;
  for (auto& [name, value] : ventrel::form::parse(request.body)) {
    if (name == "question_id")
      question_id = std::move(value);
    else if (name == "alternative")
      alternative = std::move(value);
    else if (name == "feature_name")
      feature = std::move(value);
    else if (name == "to")
      to = std::move(value);
    else if (name == "one")
      one = std::move(value);
    else if (name == "item")
      picked.push_back(std::move(value));
  }
  // A row's own button moves that row alone, whatever else is picked.
  if (!one.empty()) {
    // Split at the last space, so the target may contain spaces but the id may not: "done 4f2a"
    // gives the target "done" and the id "4f2a".
    const auto space = one.rfind(' ');
    to = space == std::string::npos ? one : one.substr(0, space);
    picked = {space == std::string::npos ? "" : one.substr(space + 1)};
  }
  // For feature "Open orders" and one moved answer, "/staff?state=new&moved=2#top" becomes
  // "/staff?state=new&desk=open-orders&moved=1". The old count is removed so that only the new one
  // is read, and without a Referer the target is "/".
  const auto back_to = [&](std::string_view moved) {
    std::string target(request.header("referer").value_or("/"));
    if (const auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
    const auto question = target.find('?');
    ventrel::form::Pairs kept;
    if (question != std::string::npos)
      for (auto& pair : ventrel::form::parse(std::string_view(target).substr(question + 1)))
        if (pair.first != "moved") kept.push_back(std::move(pair));
    // asked_of reads "moved" only when "desk" names its desk, so a desk still on its plain address
    // needs the pair added for the notice to show.
    if (page_kit::query_value(kept, "desk").empty()) kept.emplace_back("desk", desk_slug(feature));
    kept.emplace_back("moved", std::string(moved));
    return target.substr(0, question) + "?" + ventrel::form::serialize(kept);
  };
  // The operation is not called at all; the count "0" makes the desk ask for at least one answer.
  if (picked.empty()) {
    Response response{302, {{"Location", back_to("0")}}, ""};
    return response;
  }
  ventrel::form::Pairs args{{"question_id", question_id}, {"alternative", alternative}};
  for (std::size_t i = 0; i < picked.size(); ++i) {
    const auto item = "items[" + std::to_string(i) + "]";
    // Each id gets its own index, with the same feature and target: the second one picked is sent
    // as items[1][feature_name], items[1][item_id] and items[1][to].
    args.emplace_back(item + "[feature_name]", feature);
    args.emplace_back(item + "[item_id]", picked[i]);
    args.emplace_back(item + "[to]", to);
  }
  Request inner{"POST", "/api/transition_answers", request.headers, ventrel::form::serialize(args)};
  auto response = operation->handler(inner, context);
  // Moved: back to the same filter and page, saying how many moved.
  if (response.status == 302) {
    // Only a Location without an error is replaced. A refusal keeps the operation's own address,
    // because the failure is carried in it.
    for (auto& [name, value] : response.headers)
      if (ventrel::ascii::iequals(name, "location") && value.find("__err=") == std::string::npos)
        value = back_to(std::to_string(picked.size()));
  }
  return response;
}

}  // namespace host
