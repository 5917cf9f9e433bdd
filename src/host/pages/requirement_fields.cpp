/*
 * Writes the form field for one requirement, with its label, hints and error. requirement_field
 * chooses by type: a notice for kinds the form cannot capture, a select filled from the
 * requirement's options, or a text input for everything else. Input names tell the kinds apart in
 * the post: "r." for typed text, "j." for one JSON value and "jm." for several. An error paragraph
 * takes the field's id with "-err" added, and the field's aria-describedby must name that same id.
 */
#include "host/pages/requirement_fields.hpp"

#include <algorithm>
#include <vector>

#include "host/pages/kit.hpp"
#include "host/pages/resource_views.hpp"
#include "ventrel/resource/operations.hpp"

namespace host::page {

namespace {

using html::Writer;
using page_kit::cell_text;
using page_kit::humanise;
using ventrel::content::Alternative;
using ventrel::content::Feature;
using ventrel::content::Requirement;
using ventrel::json::Value;

// The most options one select shows; items beyond it are dropped without a notice.
constexpr std::size_t kMaxOptions = 500;

// Tries label, name and title in that order, then the requirement's id field: {"id": 7, "name":
// "Hall"} reads "Hall". A member that is not a string is passed over, and an item that is no
// object goes straight to cell_text.
std::string option_label(const Value& item, const Requirement& requirement) {
  const auto id_field = requirement.id_field().value_or("");
  if (item.is_object()) {
    for (const auto* key : {"label", "name", "title"})
      if (item.contains(key) && item[key].is_string()) return item[key].get<std::string>();
    if (!id_field.empty() && item.contains(id_field)) return cell_text(item[id_field]);
  }
  return cell_text(item);
}

void label_html(Writer& out, const std::string& id, const std::string& label, bool optional) {
  out.open("label").attr("for", id).text(label);
  if (optional) out.text(" ").open("span").attr("class", "optional").text("(optional)").close();
  out.close();
}

void error_html(Writer& out, const std::string& id, Writer error) {
  out.open("p").attr("class", "error").attr("id", id + "-err").append(std::move(error)).close();
}

// Each option's value is the whole item as JSON, not just its id. A choice made before is found
// again by comparing that text, so an item that has changed since is no longer selected.
void select_field(Writer& out, View& view, const Alternative& alternative, const Feature& feature,
                  const Requirement& requirement, const std::string& id, bool next_field,
                  Writer error) {
  const auto name = requirement.name.str();
  const bool multiple = requirement.multiple;
  const auto read = read_value(ventrel::resource::get_requirement_options(
      view.context, {view.request.path, alternative.name.str(), feature.name.str(), name, {}}));
  const bool loaded = read.value != nullptr;
  Value items = loaded ? shown_list(*read.value) : Value::array();
  // A single value that is no list is offered as a list of one.
  if (loaded && !items.is_array()) items = Value::array({*read.value});
  const std::string field_name = (multiple ? "jm." : "j.") + name;
  out.open("select").attr("id", id).attr("name", field_name);
  if (multiple) out.flag("multiple");
  if (next_field) out.flag("data-next-field");
  // A list that did not load must not hold up the rest of the form.
  if (!requirement.optional && loaded) out.flag("required");
  // Either the loading failure or the field's error is written under this id, never both, so the
  // id stays unique.
  if (!loaded || !error.empty()) out.attr("aria-describedby", id + "-err");
  if (!error.empty()) out.attr("aria-invalid", "true").flag("autofocus");
  // The empty value is what makes "required" work on a single select: without this option the
  // browser would preselect the first item and the form could be sent without a choice.
  if (!multiple) out.open("option").attr("value", "").text("Choose…").close();
  std::vector<std::string> chosen;
  if (typed_for(view, alternative.name))
    for (const auto& [key, value] : view.typed)
      if (key == field_name) chosen.push_back(value);
  std::size_t n = 0;
  for (const auto& item : items) {
    if (++n > kMaxOptions) break;
    const auto value = ventrel::json::dump(item);
    out.open("option").attr("value", value);
    if (std::find(chosen.begin(), chosen.end(), value) != chosen.end()) out.flag("selected");
    out.text(option_label(item, requirement)).close();
  }
  out.close();
  if (!loaded)
    resource_failure(out, view, read.error, "the choices", id + "-err");
  else if (!error.empty())
    error_html(out, id, std::move(error));
}

}  // namespace

// The dashes keep the numbers apart: without them (1, 11, 1) and (11, 1, 1) would both become
// "f1111".
std::string field_id(std::size_t alt, std::size_t feature, std::size_t requirement) {
  return "f" + std::to_string(alt) + "-" + std::to_string(feature) + "-" +
         std::to_string(requirement);
}

void requirement_field(Writer& out, View& view, const Alternative& alternative,
                       const Feature& feature, const Requirement& requirement,
                       const std::string& id, bool next_field, Writer error) {
  const auto name = requirement.name.str();
  const auto& type = requirement.type;
  const bool optional = requirement.optional;
  auto label = requirement.label.value_or("");
  if (label.empty()) label = humanise(name);

  // Returns without an input, so the post carries nothing for this requirement even when it is not
  // optional.
  if (type == "gesture" || type == "voice" || type == "file") {
    const std::string what = type == "gesture" ? "a drawing or gesture"
                             : type == "voice" ? "a voice recording"
                                               : "a file upload";
    out.open("div").attr("class", "field uncaptured").attr("data-kind", type).open("p");
    out.element("strong", label);
    if (optional) out.text(" ").open("span").attr("class", "optional").text("(optional)").close();
    out.text(": " + what +
             ". This form cannot capture one yet, so your answer is sent without it.");
    out.close().close();
    return;
  }
  out.open("div").attr("class", "field");
  label_html(out, id, label, optional);
  if (type == "select") {
    select_field(out, view, alternative, feature, requirement, id, next_field, std::move(error));
    out.close();
    return;
  }
  const auto* bind = requirement.bind ? &*requirement.bind : nullptr;
  // The field a bound one follows, by the label the visitor sees.
  std::string bound_label;
  // Starts from the field's name made readable and replaces it with a label found among all
  // features of the alternative. A match without a label keeps the readable name.
  if (bind != nullptr) {
    bound_label = humanise(bind->field.str());
    for (const auto& f : alternative.features)
      for (const auto& r : f.requirements)
        if (r.name == bind->field && r.label) bound_label = r.label->str();
  }
  // A requirement named "email" gets the mail input whatever its type says.
  const bool email = type == "email" || name == "email";
  out.lone("input").attr("id", id).attr("name", "r." + name).attr("type", email ? "email" : "text");
  if (email) out.attr("autocomplete", "email");
  if (const auto& placeholder = requirement.placeholder()) out.attr("placeholder", *placeholder);
  // What the visitor typed goes before the configured value, so a refused form does not lose it.
  if (typed_for(view, alternative.name) && !typed_value(view, "r." + name).empty())
    out.attr("value", typed_value(view, "r." + name));
  else if (const auto& value = requirement.value())
    out.attr("value", *value);
  if (!optional) out.flag("required");
  if (next_field) out.flag("data-next-field");
  const bool failed = !error.empty();
  if (failed) {
    out.attr("aria-describedby", id + "-err").attr("aria-invalid", "true").flag("autofocus");
  }
  if (bind != nullptr) {
    // The script fills this in from the field it is bound to.
    out.attr("data-bind-field", bind->field).attr("data-bind-param", bind->param.value_or(""));
    out.attr("data-bind-label", bound_label).attr("data-feature", feature.name);
    out.attr("data-requirement", name);
  }
  if (failed) error_html(out, id, std::move(error));
  // Said once the script has filled it in; without scripts the visitor types it.
  if (bind != nullptr) out.open("p").attr("class", "hint").attr("aria-live", "polite").close();
  out.close();
}

}  // namespace host::page
