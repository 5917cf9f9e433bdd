#pragma once

// Resources as pages show them: a list, a table of records, one record, or a feature's
// desk; and the plain sentence a visitor reads when one cannot be shown.

#include <string_view>

#include "host/pages/frame.hpp"
#include "host/pages/html.hpp"
#include "host/pages/kit.hpp"
#include "ventrel/support/json.hpp"

namespace host::page {

// A filtered resource's value is the list of the filter's outputs; when that is one output
// which is itself a list, the list is what the page shows.
[[nodiscard]] const ventrel::json::Value& shown_list(const ventrel::json::Value& value);

// What a visitor reads when a resource cannot be shown: a plain sentence, never the
// operation's own text, which goes to the log. `what`: "the choices", for instance;
// `element_id`: the id the paragraph takes, when a field refers to it.
void resource_failure(html::Writer& out, const View& view, const page_kit::Call& failed,
                      std::string_view what, std::string_view element_id);

// The resource of one feature of an alternative, read and shown.
void feature_resource(html::Writer& out, View& view, const ventrel::json::Value& question,
                      const ventrel::json::Value& alternative, const ventrel::json::Value& feature);

}  // namespace host::page
