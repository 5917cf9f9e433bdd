#pragma once

// The staff desk: the answers a resource with transitions lists, shown as a queue. Counts
// per state, a filter by state, a search over the shown fields, newest or oldest first and
// pages of 50 are all worked out here from the one listing the page read, and all come
// from the address's query, so the desk works with scripting off.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/pages/html.hpp"
#include "ventrel/server/context.hpp"
#include "ventrel/support/json.hpp"
#include "ventrel/url/form.hpp"

namespace host {

inline constexpr std::size_t kDeskPageSize = 50;

// What one desk shows of its answers.
struct DeskView {
  std::string question_id;
  std::string alternative;
  std::string feature;
  std::string empty_text;
  // The page's own address, without its query: links and the filter form lead back here.
  std::string path;
  // The page's query as it came (only the pairs of this desk are read).
  ventrel::form::Pairs query;
  // The moves of one answer, read only for the row whose detail is open: a list of
  // {"state", "by", "at_ms"} oldest first, or nothing when it cannot be read.
  std::function<std::optional<ventrel::json::Value>(std::string_view id)> history = nullptr;
};

// The desk of one feature: `answers` is the resource's list, `transitions` the resource's.
void render_desk(html::Writer& out, const ventrel::json::Value& answers,
                 const ventrel::json::Value& transitions, const DeskView& view);

// The name a desk's feature goes by in addresses and element ids ("Open orders":
// "open-orders").
[[nodiscard]] std::string desk_slug(std::string_view feature);

// The value of a desk's listing, given as the operation's JSON text: the same text as one
// of the last few desks read gives the value parsed then. Nothing when it is not JSON.
[[nodiscard]] std::shared_ptr<const ventrel::json::Value> parsed_listing(std::string text);

// The moves the event stream holds for answer `id` of `bucket`, as `DeskView::history`
// gives them; an empty list for an answer without history (a bucket without a schema).
[[nodiscard]] std::optional<ventrel::json::Value> answer_history(
    const ventrel::server::Context& context, std::string_view bucket, std::string_view id);

// A state's name as people read it: "awaiting_summary" becomes "Awaiting summary".
[[nodiscard]] std::string humanise_state(std::string_view state);

}  // namespace host
