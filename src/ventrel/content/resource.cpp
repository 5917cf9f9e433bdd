/*
 * Looks up a source's kind name by its variant index, so kNames must keep the variant's order.
 */
#include "ventrel/content/resource.hpp"

namespace ventrel::content {

std::string_view ResourceSource::kind() const {
  static constexpr std::string_view kNames[] = {"kv", "gitea_starred", "gitea_org_repos",
                                                "gitea_releases", "url"};
  return kNames[value.index()];
}

}  // namespace ventrel::content
