#include "ventrel/content/json_form.hpp"
#include "ventrel/server/encoded.hpp"
#include "ventrel/server/registry.hpp"

namespace ventrel::app {

namespace {

// The site changes only when the host installs new content: encode it once per version.
server::EncodedPerSnapshot<content::SiteConfig> encoded_site;

// GetSite: the current site configuration.
const server::Registration kGetSite{server::make_operation<server::NoArgs>(
    "/api/get_site",
    [](const server::Context& context, server::NoArgs) -> Result<server::EncodedJson> {
      return encoded_site.get(context.state.site->load(), [](const content::SiteConfig& site) {
        json::Writer w;
        write(w, site);
        return w.take();
      });
    },
    server::Runs::Quick)};

}  // namespace

}  // namespace ventrel::app
