#pragma once

// Resources as pages show them: a list, a table of records, one record, or a feature's
// desk; and the plain sentence a visitor reads when one cannot be shown.

#include <memory>
#include <string>
#include <string_view>

#include "host/pages/frame.hpp"
#include "host/pages/html.hpp"
#include "ventrel/content/question.hpp"
#include "ventrel/resource/operations.hpp"
#include "ventrel/support/json.hpp"

namespace host::page {

// A filtered resource's value is the list of the filter's outputs; when that is one output
// which is itself a list, the list is what the page shows.
[[nodiscard]] const ventrel::json::Value& shown_list(const ventrel::json::Value& value);

// A resource's value as the operation gave it, parsed; or the failure's message.
struct ResourceRead {
  std::shared_ptr<const ventrel::json::Value> value;
  std::string error;
};
// `keep`: a large value read again and again, parsed once while unchanged (`parsed_listing`).
[[nodiscard]] ResourceRead read_value(
    const ventrel::Result<ventrel::resource::ResourceValue>& fetched, bool keep = false);

// What a visitor reads when a resource cannot be shown: a plain sentence, never the
// operation's own text (`error`), which goes to the log. `what`: "the choices", for
// instance; `element_id`: the id the paragraph takes, when a field refers to it.
void resource_failure(html::Writer& out, const View& view, std::string_view error,
                      std::string_view what, std::string_view element_id);

// The resource of one feature of an alternative, read and shown.
void feature_resource(html::Writer& out, View& view, const ventrel::content::Question& question,
                      const ventrel::content::Alternative& alternative,
                      const ventrel::content::Feature& feature);

}  // namespace host::page
