#pragma once

// The OpenID Connect client of the host's sign-in: discovery of the provider, the
// authorization-code flow with PKCE, the token exchange and the ID token's checks.
// Signatures and keys are left to cjose; nothing here does cryptography of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ventrel/auth/user.hpp"
#include "ventrel/support/error.hpp"
#include "ventrel/support/json.hpp"

namespace ventrel::auth {

struct OidcSettings {
  std::string issuer;
  std::string client_id;
  // Absent for a public client, which then proves itself by PKCE alone.
  std::optional<std::string> client_secret;
  std::string scopes = "openid profile email";
  std::string groups_claim = "groups";
  std::string redirect_uri;
};

// What discovery tells about the provider.
struct ProviderMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_uri;
  // The asymmetric signature algorithms the provider advertises for ID tokens.
  std::vector<std::string> signing_algs;
};

// Reads a discovery document; its issuer must be exactly `expected_issuer`.
[[nodiscard]] Result<ProviderMetadata> parse_discovery(std::string_view body,
                                                       std::string_view expected_issuer);

// The provider's signing keys (a JWKS), shared read-only by every request.
class KeySet {
 public:
  struct Key;
  // Keeps the keys usable for signatures (RSA and EC, "use" absent or "sig"); others
  // are skipped. Fails when the document is not a JWKS or a kept key cannot be read.
  [[nodiscard]] static Result<KeySet> parse(std::string_view jwks);

  [[nodiscard]] std::size_t size() const { return keys_.size(); }
  [[nodiscard]] const Key* find(std::string_view kid) const;
  [[nodiscard]] const std::vector<std::shared_ptr<const Key>>& keys() const { return keys_; }

 private:
  std::vector<std::shared_ptr<const Key>> keys_;
};

// One sign-in in progress, kept in the visitor's session until the provider sends the
// visitor back: used once, and only within `kLoginLifetime`.
struct PendingLogin {
  std::string state;
  std::string nonce;
  std::string code_verifier;
  std::string return_to;
  std::int64_t created_ms = 0;
};

inline constexpr std::chrono::minutes kLoginLifetime{10};

// Fresh random state, nonce and PKCE verifier (OpenSSL's generator).
[[nodiscard]] PendingLogin new_pending_login(std::string return_to, std::int64_t now_ms);
[[nodiscard]] json::Value to_json(const PendingLogin& login);
[[nodiscard]] Result<PendingLogin> pending_login_from_json(const json::Value& value);

// BASE64URL(SHA-256(verifier)), the S256 code challenge.
[[nodiscard]] std::string code_challenge(std::string_view verifier);

// The provider's address that starts the sign-in.
[[nodiscard]] std::string authorization_url(const ProviderMetadata& provider,
                                            const OidcSettings& settings,
                                            const PendingLogin& login);

// What an ID token must satisfy besides its signature.
struct IdTokenCheck {
  std::string issuer;
  std::string client_id;
  std::string nonce;
  std::vector<std::string> algorithms;
  std::int64_t now_s = 0;
  std::int64_t skew_s = 60;
};

// Why an ID token was refused; an unknown key is told apart, since fresh keys may help.
struct TokenError {
  bool unknown_key = false;
  std::string message;
};

// Verifies the token's signature with `keys` and its claims with `check`; the claims.
[[nodiscard]] std::expected<json::Value, TokenError> verify_id_token(std::string_view token,
                                                                     const KeySet& keys,
                                                                     const IdTokenCheck& check);

// sub; username from preferred_username (else sub); display_name from name (else the
// username); groups from `groups_claim` (a list of texts, or one text).
[[nodiscard]] Result<User> user_from_claims(const json::Value& claims,
                                            std::string_view groups_claim);

// The sign-in client: thread-safe, usable from every request at once. Discovery may
// fail and be retried while the host serves everything else.
class Oidc {
 public:
  explicit Oidc(OidcSettings settings);

  [[nodiscard]] const OidcSettings& settings() const { return settings_; }

  // Fetches the discovery document and the keys; on success sign-in becomes available.
  [[nodiscard]] Status discover();
  [[nodiscard]] bool discovered() const { return provider_.load() != nullptr; }

  // The address to send the visitor to; fails before discovery has succeeded.
  [[nodiscard]] Result<std::string> login_url(const PendingLogin& login) const;

  // Exchanges `code` at the token endpoint and verifies the ID token against `login`;
  // the signed-in user. An unknown key id refetches the keys, at most once a minute.
  [[nodiscard]] Result<User> complete_login(const PendingLogin& login, std::string_view code,
                                            std::int64_t now_ms);

 private:
  struct Provider {
    ProviderMetadata metadata;
    std::shared_ptr<const KeySet> keys;
  };

  [[nodiscard]] Result<std::shared_ptr<const KeySet>> fetch_keys(const std::string& jwks_uri);

  OidcSettings settings_;
  std::atomic<std::shared_ptr<const Provider>> provider_;
  std::mutex refetch_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_refetch_;
};

}  // namespace ventrel::auth
