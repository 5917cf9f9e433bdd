#include "ventrel/content/json_form.hpp"
#include "ventrel/server/registry.hpp"

namespace ventrel::app {

namespace {

// GetSite: the current site configuration.
const server::Registration kGetSite{server::make_operation<server::NoArgs>(
    "/api/get_site",
    [](const server::Context& context, server::NoArgs) -> Result<content::SiteConfig> {
      return *context.state.site->load();
    })};

}  // namespace

}  // namespace ventrel::app
