#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ventrel/support/json.hpp"

namespace ventrel::testing {

// A small OpenID Connect provider on a free port of 127.0.0.1 that signs ID tokens the way
// a test asks, faults included. It serves discovery, its JWKS, an authorization endpoint
// that sends the visitor straight back with a code (recording state, nonce and the PKCE
// challenge), and a token endpoint that checks the client's Basic credentials, the
// redirect URI and the PKCE verifier before it hands out the planned ID token.
class OidcStandin {
 public:
  static constexpr const char* kClientId = "standin-client";
  static constexpr const char* kClientSecret = "standin-secret";

  // How the next ID token is made.
  struct Plan {
    enum class Signing { Valid, None, HmacWithPublicKey, UnpublishedKey };
    Signing signing = Signing::Valid;
    // Claims set over the defaults (iss, aud, sub, nonce, iat, exp, names, groups);
    // a null value removes that claim.
    json::Value claims = json::Value::object();
  };

  // On `port` when given (a provider that comes up late), else on a free one.
  explicit OidcStandin(int port = 0);
  ~OidcStandin();
  OidcStandin(const OidcStandin&) = delete;
  OidcStandin& operator=(const OidcStandin&) = delete;

  [[nodiscard]] std::string issuer() const;  // "http://127.0.0.1:{port}"
  void plan_next_token(Plan plan);
  // Replaces the signing key with a new one under a new key id; only the new one is
  // published from then on.
  void rotate_keys();
  [[nodiscard]] int jwks_fetches() const;
  [[nodiscard]] int tokens_issued() const;

 private:
  struct Authorization {
    std::string nonce;
    std::string challenge;
    std::string redirect_uri;
  };
  struct Answer {
    Answer(int code, std::string text, std::string type = "application/json", std::string to = "")
        : status(code),
          body(std::move(text)),
          content_type(std::move(type)),
          location(std::move(to)) {}
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::string location;
  };

  void serve();
  void answer(int connection);
  Answer route(const std::string& method, const std::string& target,
               const std::string& authorization, const std::string& body);
  Answer token(const std::string& authorization, const std::string& body);
  [[nodiscard]] std::string make_token(const Plan& plan, const std::string& nonce) const;
  [[nodiscard]] std::string public_jwks() const;

  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  void* key_ = nullptr;  // cjose_jwk_t*, the published signing key
  std::string kid_;
  int generation_ = 0;
  Plan plan_;
  std::map<std::string, Authorization> codes_;
  int code_counter_ = 0;
  int jwks_fetches_ = 0;
  int tokens_issued_ = 0;
  std::thread thread_;
};

}  // namespace ventrel::testing
