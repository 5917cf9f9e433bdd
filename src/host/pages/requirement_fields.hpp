#pragma once

// The field of one requirement in an answer form: a text or e-mail input, a choice list fed
// by the requirement's resource, a field bound to another, or a note for what a form cannot
// capture.

#include <cstddef>
#include <string>

#include "host/pages/frame.hpp"
#include "host/pages/html.hpp"
#include "ventrel/content/question.hpp"

namespace host::page {

// The id of the field of requirement `requirement` of feature `feature` of alternative `alt`.
[[nodiscard]] std::string field_id(std::size_t alt, std::size_t feature, std::size_t requirement);

// `next_field`: the alternative's next address is made from it; `error`: the refusal that
// concerns it, shown beside it (empty when there is none).
void requirement_field(html::Writer& out, View& view,
                       const ventrel::content::Alternative& alternative,
                       const ventrel::content::Feature& feature,
                       const ventrel::content::Requirement& requirement, const std::string& id,
                       bool next_field, html::Writer error);

}  // namespace host::page
