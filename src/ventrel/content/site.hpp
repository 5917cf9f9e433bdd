#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ventrel/content/question.hpp"
#include "ventrel/support/error.hpp"

namespace ventrel::content {

[[nodiscard]] inline std::string default_hero_kind() { return "plain"; }

struct HeroConfig {
  std::string kind = default_hero_kind();  // "plain" or "module"
  std::optional<std::string> module;       // repository-relative script path for "module"
};

// The whole of site.yaml: the site's branding.
struct SiteConfig {
  std::optional<std::string> title;
  std::optional<std::string> wordmark;
  HeroConfig hero;

  // Checks the hero block; the first rule that fails gives the message.
  [[nodiscard]] Status validate() const;
};

// Defaults a _section.yaml gives to the documents of its directory and below.
struct SectionConfig {
  OptionalText qualifies;
  OptionalText requires_chain;
  std::optional<Responsible> responsible;
};

// A plain repository-relative path: not empty, no leading "/", no empty or ".."
// segment, only ASCII letters, digits, ".", "_" and "-".
[[nodiscard]] bool is_safe_site_path(std::string_view path);

}  // namespace ventrel::content
