/*
 * Serves the current site configuration as JSON. The handler loads the shared snapshot through
 * get_site, passes on an error if that fails, and otherwise asks the per-snapshot cache for the
 * encoded text.
 */
#include "ventrel/app/queries.hpp"
#include "ventrel/content/json_writers.hpp"
#include "ventrel/server/encoded.hpp"
#include "ventrel/server/registry.hpp"

namespace ventrel::app {

Result<std::shared_ptr<const content::SiteConfig>> get_site(const server::Context& context,
                                                            const server::NoArgs& /*args*/) {
  return context.state.site->load();
}

namespace {

// The site changes only when the host installs new content: encode it once per version.
server::EncodedPerSnapshot<content::SiteConfig> encoded_site;

const server::Registration kGetSite{server::make_operation<server::NoArgs>(
    "/api/get_site",
    [](const server::Context& context, const server::NoArgs& args) -> Result<server::EncodedJson> {
      auto site = get_site(context, args);
      if (!site) return std::unexpected(std::move(site.error()));
      // The lambda uses nothing but the config it is handed, so the cached text cannot depend on
      // the request that caused it.
      return encoded_site.get(*site, [](const content::SiteConfig& config) {
        json::Writer w;
        write(w, config);
        return w.take();
      });
    },
    server::Runs::Quick)};

}  // namespace

}  // namespace ventrel::app
