#pragma once

// How content records are read from YAML. Use with yaml::read_document<T>(text).

#include "ventrel/content/question.hpp"
#include "ventrel/content/resource.hpp"
#include "ventrel/content/site.hpp"
#include "ventrel/support/text.hpp"
#include "ventrel/support/yaml.hpp"

namespace ventrel::yaml {

// Compact texts read as std::string does: any scalar as written; null leaves the
// optional one empty.
[[nodiscard]] Status read(Reader& r, const Node& node, Text& out);
[[nodiscard]] Status read(Reader& r, const Node& node, OptionalText& out);

}  // namespace ventrel::yaml

namespace ventrel::content {

[[nodiscard]] Status read(yaml::Reader& r, const yaml::Node& node, Question& out);
// The keys a question document's readers take (for `yaml::read_document`), so that the values
// of unknown keys there are skipped unbuilt.
[[nodiscard]] const yaml::KeyHint& question_hint();
[[nodiscard]] Status read(yaml::Reader& r, const yaml::Node& node, Alternative& out);
[[nodiscard]] Status read(yaml::Reader& r, const yaml::Node& node, Feature& out);
[[nodiscard]] Status read(yaml::Reader& r, const yaml::Node& node, EventConfig& out);
[[nodiscard]] Status read(yaml::Reader& r, const yaml::Node& node, Responsible& out);
[[nodiscard]] Status read(yaml::Reader& r, const yaml::Node& node, SelfTransition& out);
[[nodiscard]] Status read(yaml::Reader& r, const yaml::Node& node, Transition& out);
[[nodiscard]] Status read(yaml::Reader& r, const yaml::Node& node, Requirement& out);
[[nodiscard]] Status read(yaml::Reader& r, const yaml::Node& node, Bind& out);
[[nodiscard]] Status read(yaml::Reader& r, const yaml::Node& node, ResourceSpec& out);
// The tagged source: `kind` names the variant, the other keys are its fields, and
// values keep their YAML type (2024, true or null are no text unless quoted).
[[nodiscard]] Status read(yaml::Reader& r, const yaml::Node& node, ResourceSource& out);
[[nodiscard]] Status read(yaml::Reader& r, const yaml::Node& node, SiteConfig& out);
[[nodiscard]] Status read(yaml::Reader& r, const yaml::Node& node, HeroConfig& out);
[[nodiscard]] Status read(yaml::Reader& r, const yaml::Node& node, SectionConfig& out);

}  // namespace ventrel::content
