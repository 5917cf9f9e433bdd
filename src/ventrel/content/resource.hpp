#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ventrel/support/boxed.hpp"

namespace ventrel::content {

// One edge a resource offers on its entries.
struct Transition {
  std::string from = "open";  // only when the key is missing; an empty value stays empty
  std::string to;
  std::string label;
};

// Where a resource's data comes from; `kind` in YAML and JSON names the variant.
struct ResourceSource {
  struct Kv {
    std::string bucket;
  };
  struct GiteaStarred {
    std::string username;
  };
  struct GiteaOrgRepos {
    std::string org;
  };
  struct GiteaReleases {
    std::string owner;
    std::string repo;
  };
  struct Url {
    std::string url;
  };

  std::variant<Kv, GiteaStarred, GiteaOrgRepos, GiteaReleases, Url> value;

  [[nodiscard]] std::string_view kind() const;
  [[nodiscard]] const Kv* kv() const { return std::get_if<Kv>(&value); }
  [[nodiscard]] const Url* url() const { return std::get_if<Url>(&value); }
  [[nodiscard]] Url* url() { return std::get_if<Url>(&value); }
};

struct ResourceSpec {
  ResourceSource source;
  std::optional<std::string> key;
  std::optional<std::string> requires_group;
  bool is_public = false;  // YAML and JSON key `public`
  std::vector<Transition> transitions;
  std::optional<std::string> jq;
  std::optional<std::string> empty;

  // The bucket of a `kv` source, or nothing for other kinds.
  [[nodiscard]] const std::string* kv_bucket() const {
    const auto* kv = source.kv();
    return kv ? &kv->bucket : nullptr;
  }
};

struct Bind {
  std::string field;
  std::optional<std::string> param;
  ResourceSpec resource;
};

struct Requirement {
  std::string name;
  std::optional<std::string> label;
  std::optional<std::string> placeholder;
  std::string type = "text";
  bool optional = false;
  bool multiple = false;
  std::optional<std::string> accept;
  // On the heap: most requirements have neither, and each is larger than the rest.
  Boxed<ResourceSpec> resource;
  std::optional<std::string> id_field;
  Boxed<Bind> bind;
  std::optional<std::string> value;
  std::optional<std::string> relay;
};

}  // namespace ventrel::content
