#pragma once

// GetResource, GetRequirementOptions and GetRequirementBinding: the values of a page's
// resources, fetched for the visitor.

#include <map>
#include <string>
#include <string_view>

#include "ventrel/server/context.hpp"
#include "ventrel/server/form_args.hpp"
#include "ventrel/support/error.hpp"
#include "ventrel/support/json.hpp"

namespace ventrel::resource {

struct ResourceArgs {
  std::string question_id;
  std::string alternative;
  std::string feature_name;
  std::map<std::string, std::string> params;
};

struct RequirementArgs {
  std::string question_id;
  std::string alternative;
  std::string feature_name;
  std::string requirement_name;
  std::map<std::string, std::string> params;
};

// Found by the form decoder through the argument types' namespace.
[[nodiscard]] Status read(const server::args::Node& node, std::string_view path, ResourceArgs& out);
[[nodiscard]] Status read(const server::args::Node& node, std::string_view path,
                          RequirementArgs& out);

// A resource's value: its JSON text, as the fetch shaped it.
struct ResourceValue {
  std::string json;
};

// Written as it stands.
void write(json::Writer& w, const ResourceValue& value);

// GetResource: the value of a feature's resource.
[[nodiscard]] Result<ResourceValue> get_resource(const server::Context& context,
                                                 const ResourceArgs& args);

// GetRequirementOptions: the values a requirement offers to choose from.
[[nodiscard]] Result<ResourceValue> get_requirement_options(const server::Context& context,
                                                            const RequirementArgs& args);

// GetRequirementBinding: the value a requirement is bound to.
[[nodiscard]] Result<ResourceValue> get_requirement_binding(const server::Context& context,
                                                            const RequirementArgs& args);

}  // namespace ventrel::resource
