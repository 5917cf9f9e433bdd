#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ventrel/support/boxed.hpp"
#include "ventrel/support/text.hpp"

namespace ventrel::content {

// One edge a resource offers on its entries.
struct Transition {
  Text from = "open";  // only when the key is missing; an empty value stays empty
  Text to;
  Text label;
};

// Where a resource's data comes from; `kind` in YAML and JSON names the variant.
struct ResourceSource {
  struct Kv {
    Text bucket;
  };
  struct GiteaStarred {
    Text username;
  };
  struct GiteaOrgRepos {
    Text org;
  };
  struct GiteaReleases {
    Text owner;
    Text repo;
  };
  struct Url {
    Text url;
  };

  std::variant<Kv, GiteaStarred, GiteaOrgRepos, GiteaReleases, Url> value;

  [[nodiscard]] std::string_view kind() const;
  [[nodiscard]] const Kv* kv() const { return std::get_if<Kv>(&value); }
  [[nodiscard]] const Url* url() const { return std::get_if<Url>(&value); }
  [[nodiscard]] Url* url() { return std::get_if<Url>(&value); }
};

struct ResourceSpec {
  ResourceSource source;
  OptionalText key;
  OptionalText requires_group;
  bool is_public = false;  // YAML and JSON key `public`
  std::vector<Transition> transitions;
  OptionalText jq;
  OptionalText empty;

  // The bucket of a `kv` source, or nothing for other kinds.
  [[nodiscard]] const Text* kv_bucket() const {
    const auto* kv = source.kv();
    return kv ? &kv->bucket : nullptr;
  }
};

struct Bind {
  Text field;
  OptionalText param;
  ResourceSpec resource;
};

// The parts of a requirement that most requirements leave out.
struct RequirementDetails {
  OptionalText placeholder;
  OptionalText accept;
  OptionalText id_field;
  OptionalText value;
  OptionalText relay;

  [[nodiscard]] bool empty() const {
    return !placeholder && !accept && !id_field && !value && !relay;
  }
};

struct Requirement {
  Text name;
  OptionalText label;
  Text type = "text";
  bool optional = false;
  bool multiple = false;
  // On the heap: most requirements have none of these, and each is larger than the rest.
  Boxed<ResourceSpec> resource;
  Boxed<Bind> bind;
  Boxed<RequirementDetails> details;  // nothing when every detail is absent

  [[nodiscard]] const OptionalText& placeholder() const {
    return detail(&RequirementDetails::placeholder);
  }
  [[nodiscard]] const OptionalText& accept() const { return detail(&RequirementDetails::accept); }
  [[nodiscard]] const OptionalText& id_field() const {
    return detail(&RequirementDetails::id_field);
  }
  [[nodiscard]] const OptionalText& value() const { return detail(&RequirementDetails::value); }
  [[nodiscard]] const OptionalText& relay() const { return detail(&RequirementDetails::relay); }

 private:
  [[nodiscard]] const OptionalText& detail(OptionalText RequirementDetails::*field) const {
    static const OptionalText absent;
    return details ? (*details).*field : absent;
  }
};

}  // namespace ventrel::content
