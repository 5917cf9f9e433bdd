/*
 * Turns a feature's resource into HTML, choosing the markup from the shape of the JSON rather than
 * from a declared type. A fetched result is first parsed into a shared value or an error string,
 * then a single nested list is unwrapped, and what remains goes to the desk renderer or to the
 * generic one. Failures end as a sentence for the visitor, worded by matching the error text
 * exactly. The parsed value is held by a shared pointer while references into it are used, so the
 * read result must outlive the rendering.
 */
#include "host/pages/resource_views.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "host/pages/desk.hpp"
#include "host/pages/kit.hpp"
#include "ventrel/support/log.hpp"

namespace host::page {

namespace {

using html::Writer;
using page_kit::cell_text;
using page_kit::humanise;
using page_kit::member;
using page_kit::str;
using page_kit::text_of;
using ventrel::json::Value;

// Distinct keys beyond the first eight met get no column, so their values do not appear in the
// table.
constexpr std::size_t kMaxTableColumns = 8;
constexpr std::size_t kMaxResourceItems = 500;

void empty_html(Writer& out, std::string_view empty_text) {
  out.open("p").attr("class", "empty");
  out.text(empty_text.empty() ? "Nothing here yet." : empty_text).close();
}

// Arrays of objects become a table, other arrays a bulleted list, an object a definition list, and
// any other non-null value a paragraph. Null and an empty array both show the empty text.
void generic_resource(Writer& out, const Value& value, std::string_view empty_text) {
  if (value.is_array()) {
    if (value.empty()) {
      empty_html(out, empty_text);
      return;
    }
    // One item that is not an object sends the whole array to the plain list, since table rows are
    // looked up by key.
    bool objects = true;
    for (const auto& item : value) objects = objects && item.is_object();
    if (!objects) {
      out.open("ul").attr("class", "resource-list");
      std::size_t n = 0;
      for (const auto& item : value) {
        // The count rises before the test, so item 500 is still written and item 501 ends the
        // loop.
        if (++n > kMaxResourceItems) break;
        out.element("li", cell_text(item));
      }
      out.close();
      return;
    }
    // Columns are the union of the rows' keys in the order first met: rows {a, b} and {b, c} give
    // a, b, c.
    std::vector<std::string> columns;
    for (const auto& item : value)
      for (const auto& [key, _] : item.items())
        if (columns.size() < kMaxTableColumns &&
            std::find(columns.begin(), columns.end(), key) == columns.end())
          columns.push_back(key);
    out.open("div").attr("class", "table-wrap").attr("tabindex", "0").attr("role", "region");
    out.attr("aria-label", "Data").open("table").open("thead").open("tr");
    for (const auto& c : columns) out.open("th").attr("scope", "col").text(humanise(c)).close();
    out.close().close().open("tbody");
    std::size_t n = 0;
    for (const auto& item : value) {
      if (++n > kMaxResourceItems) break;
      out.open("tr");
      // A row without the key still gets an empty cell, which keeps later cells under their own
      // headings.
      for (const auto& c : columns) out.element("td", item.contains(c) ? cell_text(item[c]) : "");
      out.close();
    }
    out.close().close().close();
    return;
  }
  if (value.is_object()) {
    out.open("dl").attr("class", "resource-record");
    for (const auto& [key, item] : value.items())
      out.element("dt", humanise(key)).element("dd", cell_text(item));
    out.close();
    return;
  }
  if (value.is_null()) {
    empty_html(out, empty_text);
    return;
  }
  out.element("p", text_of(value));
}

// An empty array passes, so a desk without entries is still drawn as a desk.
bool looks_like_answers(const Value& value) {
  if (!value.is_array()) return false;
  for (const auto& item : value)
    if (!item.is_object() || !item.contains("id") || !item.contains("state")) return false;
  return true;
}

}  // namespace

// [[a, b]] yields [a, b], while [[a], [b]] and [a] come back unchanged. The result refers into the
// argument, which must stay alive while it is used.
const Value& shown_list(const Value& value) {
  if (value.is_array() && value.size() == 1 && value[0].is_array()) return value[0];
  return value;
}

// A null `value` marks failure, and `error` then holds the message; a JSON null is a success with
// a non-null pointer.
ResourceRead read_value(const ventrel::Result<ventrel::resource::ResourceValue>& fetched,
                        bool keep) {
  if (!fetched) return {nullptr, fetched.error().message};
  if (keep) {
    auto kept = parsed_listing(fetched->json);
    if (!kept) return {nullptr, "the listing is not JSON"};
    return {std::move(kept), ""};
  }
  auto parsed = ventrel::json::parse(fetched->json);
  if (!parsed) return {nullptr, parsed.error().message};
  return {std::make_shared<const Value>(std::move(*parsed)), ""};
}

void resource_failure(Writer& out, const View& view, std::string_view error, std::string_view what,
                      std::string_view element_id) {
  out.open("p").attr("class", "error");
  if (!element_id.empty()) out.attr("id", element_id);
  if (error == "not signed in") {
    if (view.settings.sign_in)
      out.open("a")
          .attr("href", sign_in_link(view))
          .text("Sign in")
          .close()
          .text(" to see " + std::string(what) + ".");
    else
      out.text("Only signed-in visitors can see " + std::string(what) + ".");
  } else if (error == "not authorized" || error == "resource is not accessible") {
    out.text("Your account cannot see " + std::string(what) + ".");
  } else {
    // The same reference goes to the log and to the visitor, so a reported code leads to the
    // logged error.
    const auto reference = page_kit::new_reference();
    ventrel::log::emit(
        ventrel::log::Level::Warn, "ventrel_server", "a resource could not be shown",
        {{"reference", reference}, {"path", view.request.path}, {"error", std::string(error)}});
    out.text("Sorry, " + std::string(what) + " could not be loaded right now. ");
    out.open("a").attr("href", view.request.path).text("Try again").close();
    out.text(" (reference ").open("code").attr("class", "ref").text(reference).close().text(")");
  }
  out.close();
}

namespace {

// A desk's transitions as the desk reads them.
Value transitions_of(const ventrel::content::ResourceSpec& resource) {
  Value out = Value::array();
  for (const auto& t : resource.transitions)
    out.push_back(Value{{"from", t.from.str()}, {"to", t.to.str()}, {"label", t.label.str()}});
  return out;
}

}  // namespace

void feature_resource(Writer& out, View& view, const ventrel::content::Question& question,
                      const ventrel::content::Alternative& alternative,
                      const ventrel::content::Feature& feature) {
  if (!feature.resource) return;
  const auto& resource = *feature.resource;
  const auto route = view.request.path;
  const auto empty_text = resource.empty.value_or("");
  // A desk's listing is large and read again on every visit: parsed once while unchanged.
  const bool desk = !resource.transitions.empty();
  const auto read =
      read_value(ventrel::resource::get_resource(
                     view.context, {route, alternative.name.str(), feature.name.str(), {}}),
                 desk);
  out.open("div").attr("class", "resource").attr("data-resource", feature.name);
  // Static because `value` below is a reference: on a failed read it must still have an object to
  // refer to.
  static const Value kNull;
  const auto& value = shown_list(read.value ? *read.value : kNull);
  if (!read.value && read.error == "resource key not found") {
    // A keyed entry that is not there: nothing to show yet.
    generic_resource(out, Value(), empty_text);
  } else if (!read.value) {
    resource_failure(out, view, read.error, "this information", "");
  } else if (desk && looks_like_answers(value)) {
    DeskView desk_view{
        question.id.str(), alternative.name.str(), feature.name.str(), empty_text, route,
        view.query};
    const auto* bucket = resource.kv_bucket();
    // The bucket name is copied into the callback, empty when there is none, but `view` is held by
    // reference, so the callback must not outlive this call.
    desk_view.history = [&view, bucket = bucket ? bucket->str() : ""](std::string_view id) {
      return answer_history(view.context, bucket, id);
    };
    render_desk(out, value, transitions_of(resource), desk_view);
  } else {
    generic_resource(out, value, empty_text);
  }
  out.close();
}

}  // namespace host::page
