#pragma once

#include <string_view>

#include "ventrel/content/question.hpp"
#include "ventrel/content/resource.hpp"
#include "ventrel/server/context.hpp"
#include "ventrel/support/error.hpp"

namespace ventrel::resource {

// A copy of a feature of the page for `question_id` (a dynamic page's route values filled
// in): "unknown question", "unknown alternative" or "unknown feature" when there is none.
[[nodiscard]] Result<content::Feature> find_feature(const server::AppState& state,
                                                    std::string_view question_id,
                                                    std::string_view alternative,
                                                    std::string_view feature_name);

// Whether the caller may see a resource: public ones always, without reading the session;
// others only by a signed-in member of `requires_group` ("resource is not accessible",
// "not signed in", "not authorized").
[[nodiscard]] Status authorize_resource(const server::Context& context,
                                        const content::ResourceSpec& spec);

}  // namespace ventrel::resource
