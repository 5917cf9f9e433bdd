#pragma once

#include <filesystem>
#include <string>

#include "support/process.hpp"

namespace ventrel::testing {

// The real OpenID Connect provider (npm oidc-provider, installed into the build tree from
// the committed lockfile) running tests/support/oidc_provider/provider.mjs on a free port
// of 127.0.0.1, with the client "ventrel-test" allowed to return to `redirect_uri`. It signs
// in its one test account by itself, or, with `demo_accounts`, whichever of the demo's
// accounts the visitor picks on its page (as `./dev demo` runs it). Stopped (SIGTERM to its
// pid) when destroyed.
class OidcProvider {
 public:
  static constexpr const char* kClientId = "ventrel-test";
  static constexpr const char* kClientSecret = "ventrel-test-secret";

  explicit OidcProvider(const std::string& redirect_uri, bool demo_accounts = false);
  ~OidcProvider();
  OidcProvider(const OidcProvider&) = delete;
  OidcProvider& operator=(const OidcProvider&) = delete;

  [[nodiscard]] std::string issuer() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::string log() const;

 private:
  std::filesystem::path log_path_;
  Child child_;
  int port_ = 0;
};

// A port of 127.0.0.1 that was free a moment ago.
[[nodiscard]] int free_port();

}  // namespace ventrel::testing
