/*
 * Signs visitors in through an OpenID Connect provider, using the authorization code flow with
 * PKCE. Oidc::discover has to succeed first: it reads the provider's discovery document and keys
 * and publishes both in provider_ as one immutable snapshot. login_url turns a PendingLogin into
 * the address the visitor is sent to; complete_login takes the same PendingLogin with the returned
 * code, trades them for an ID token, has verify_id_token check it and builds the User from the
 * claims. Logins share the snapshot, which is replaced whole, either by discovery or by a key
 * refetch that last_refetch_ limits.
 */
#include "ventrel/auth/oidc.hpp"

extern "C" {
#include <cjose/cjose.h>
}
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "ventrel/support/base64.hpp"
#include "ventrel/support/digest.hpp"
#include "ventrel/support/http_client.hpp"
#include "ventrel/url/form.hpp"

namespace ventrel::auth {

// One imported signing key, with the members needed to choose it kept beside the cjose handle. The
// shared_ptr in jwk owns the handle and releases it with the last copy.
struct KeySet::Key {
  std::string kid;
  // "RSA" or "EC", as KeySet::parse skips other types; compared with what key_type_for gives for
  // the token's algorithm.
  std::string kty;
  std::string alg;  // empty when the key does not name one
  std::shared_ptr<cjose_jwk_t> jwk;
};

namespace {

// Bounds on what the provider may send.
constexpr std::size_t kMaxDocument = 64 * 1024;
constexpr std::size_t kMaxJwks = 256 * 1024;
constexpr std::size_t kMaxKeys = 64;
constexpr std::size_t kMaxToken = 16 * 1024;
constexpr long kProviderTimeoutMs = 10000;
// The shortest time between two key refetches caused by ID tokens whose key is not found; discover
// is not held to it.
constexpr auto kRefetchInterval = std::chrono::minutes(1);

// Only signatures whose key cannot be derived from what the provider publishes.
constexpr std::string_view kAsymmetric[] = {"RS256", "RS384", "RS512", "PS256", "PS384",
                                            "PS512", "ES256", "ES384", "ES512"};

bool asymmetric(std::string_view alg) {
  return std::ranges::find(kAsymmetric, alg) != std::end(kAsymmetric);
}

// Meaningful only for names in kAsymmetric, where ES256, ES384 and ES512 use EC keys and both the
// RS and PS families use RSA keys. Another name would come out as "RSA", so callers check with
// asymmetric first.
std::string_view key_type_for(std::string_view alg) { return alg.starts_with("ES") ? "EC" : "RSA"; }

std::string base64url(std::span<const unsigned char> bytes) {
  return base64::url({reinterpret_cast<const char*>(bytes.data()), bytes.size()},
                     base64::Padding::Drop);
}

std::string random_text() { return digest::random_token(32); }

// Returns a pointer into `object`, valid only while that value lives unchanged. A missing member
// and one of another type both give null, so a caller that must tell them apart also asks
// contains, as the azp check does.
const std::string* text_member(const json::Value& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::optional<std::int64_t> integer_member(const json::Value& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  return json::as_int64(*it);
}

// A NumericDate: seconds since the epoch, which may have a fraction (dropped here; the
// checks allow a minute of skew).
std::optional<std::int64_t> date_member(const json::Value& object, std::string_view name) {
  const auto it = object.find(name);
  if (it != object.end() && it->is_number_float()) {
    // Rounds down, so 1700000000.9 becomes 1700000000. The comparison below is written negated so
    // that NaN, which compares false with everything, is turned away along with the infinities.
    const double value = std::floor(it->get<double>());
    // Within ±2^62 s: finite, and far from where the conversion would overflow.
    if (!(std::abs(value) < 4.6e18)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  return integer_member(object, name);
}

// CRYPTO_memcmp takes the same time wherever the contents differ, so timing does not tell how much
// of a guess was right. The sizes are compared first because it reads a.size() bytes from both
// sides.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Fetches a JSON object of at most max_body bytes. Transport errors, error statuses, body errors,
// malformed JSON and JSON that is not an object each end as a failure, so a caller may use object
// lookups on the value directly.
Result<json::Value> fetch_json(std::string_view url, std::size_t max_body) {
  http::Client client;
  client.set_limits({max_body, kProviderTimeoutMs});
  auto response = client.get(url);
  if (!response) return fail_with("fetching " + std::string(url) + ": ", response.error());
  if (auto status = http::error_for_status(*response); !status)
    return std::unexpected(status.error());
  if (response->body_error)
    return fail_with("fetching " + std::string(url) + ": ", *response->body_error);
  auto value = json::parse(response->body);
  if (!value) return fail_with("reading " + std::string(url) + ": ", value.error());
  if (!value->is_object()) return fail("reading " + std::string(url) + ": not a JSON object");
  return value;
}

}  // namespace

// Takes the four required members through a table of names and fields, then the signature
// algorithms. A missing, empty or non-string member fails the whole document, so the metadata it
// returns has no blank endpoint.
Result<ProviderMetadata> parse_discovery(std::string_view body, std::string_view expected_issuer) {
  auto document = json::parse(body);
  if (!document) return std::unexpected(document.error());
  if (!document->is_object()) return fail("the discovery document is not a JSON object");
  ProviderMetadata metadata;
  const std::pair<std::string_view, std::string*> required[] = {
      {"issuer", &metadata.issuer},
      {"authorization_endpoint", &metadata.authorization_endpoint},
      {"token_endpoint", &metadata.token_endpoint},
      {"jwks_uri", &metadata.jwks_uri},
  };
  for (const auto& [name, field] : required) {
    const auto* value = text_member(*document, name);
    if (value == nullptr || value->empty())
      return fail("the discovery document has no `" + std::string(name) + "`");
    *field = *value;
  }
  // Compared character for character, so a trailing slash counts. The same string is later the
  // issuer that verify_id_token demands in `iss`, which ties the tokens to the configured
  // provider.
  if (metadata.issuer != expected_issuer)
    return fail("the discovery document names the issuer " + metadata.issuer + ", not " +
                std::string(expected_issuer));
  // Keeps only the algorithms that asymmetric accepts: ["HS256", "RS256", "ES256"] leaves RS256
  // and ES256. The default applies only when the member is absent; a list with nothing usable, or
  // a member that is not a list, leaves signing_algs empty and fails below.
  const auto algs = document->find("id_token_signing_alg_values_supported");
  if (algs != document->end() && algs->is_array()) {
    for (const auto& alg : *algs)
      if (alg.is_string() && asymmetric(alg.get_ref<const std::string&>()))
        metadata.signing_algs.push_back(alg.get<std::string>());
  } else if (algs == document->end()) {
    metadata.signing_algs.emplace_back("RS256");  // the default OpenID Connect names
  }
  if (metadata.signing_algs.empty())
    return fail("the provider advertises no asymmetric ID token signature algorithm");
  return metadata;
}

// Keys of other types or for other uses are skipped, so a provider may publish them freely. An RSA
// or EC signing key that cjose cannot import fails the whole set instead of quietly going missing.
Result<KeySet> KeySet::parse(std::string_view jwks) {
  auto document = json::parse(jwks);
  if (!document) return std::unexpected(document.error());
  const auto keys = document->is_object() ? document->find("keys") : document->end();
  if (keys == document->end() || !keys->is_array()) return fail("the JWKS has no `keys` list");
  if (keys->size() > kMaxKeys)
    return fail("the JWKS holds more than " + std::to_string(kMaxKeys) + " keys");
  KeySet set;
  for (const auto& entry : *keys) {
    if (!entry.is_object()) return fail("a JWKS key is not a JSON object");
    const auto* kty = text_member(entry, "kty");
    const auto* use = text_member(entry, "use");
    if (kty == nullptr || (*kty != "RSA" && *kty != "EC")) continue;
    // `use` is optional in a JWKS: a key without it is kept, and one marked "enc" is skipped.
    if (use != nullptr && *use != "sig") continue;
    const auto text = entry.dump();
    cjose_err err{};
    auto* raw = cjose_jwk_import(text.c_str(), text.size(), &err);
    if (raw == nullptr)
      return fail("a JWKS key cannot be read: " + std::string(err.message ? err.message : "?"));
    auto key = std::make_shared<Key>();
    // From here the shared_ptr owns the raw handle, so the early returns for later entries release
    // the keys already imported.
    key->jwk = std::shared_ptr<cjose_jwk_t>(raw, [](cjose_jwk_t* k) { cjose_jwk_release(k); });
    key->kty = *kty;
    if (const auto* kid = text_member(entry, "kid")) key->kid = *kid;
    if (const auto* alg = text_member(entry, "alg")) key->alg = *alg;
    set.keys_.push_back(std::move(key));
  }
  return set;
}

// Returns the first match, so of two keys with the same id the earlier one in the JWKS wins. The
// pointer is borrowed from the set and must not outlive it.
const KeySet::Key* KeySet::find(std::string_view kid) const {
  for (const auto& key : keys_)
    if (key->kid == kid) return key.get();
  return nullptr;
}

// The first three values are filled by position: state, nonce and code_verifier. Each is drawn
// separately, since state and nonce travel in the authorization URL while the verifier is revealed
// only in the token request.
PendingLogin new_pending_login(std::string return_to, std::int64_t now_ms) {
  return {random_text(), random_text(), random_text(), std::move(return_to), now_ms};
}

json::Value to_json(const PendingLogin& login) {
  return {{"state", login.state},
          {"nonce", login.nonce},
          {"code_verifier", login.code_verifier},
          {"return_to", login.return_to},
          {"created_ms", login.created_ms}};
}

// Reads back what to_json wrote. Every member is required, and a missing one or one of the wrong
// type fails by name; empty texts are accepted and the age in created_ms is not judged here.
Result<PendingLogin> pending_login_from_json(const json::Value& value) {
  if (!value.is_object()) return fail("the pending sign-in is not a JSON object");
  PendingLogin login;
  const std::pair<std::string_view, std::string*> texts[] = {
      {"state", &login.state},
      {"nonce", &login.nonce},
      {"code_verifier", &login.code_verifier},
      {"return_to", &login.return_to},
  };
  for (const auto& [name, field] : texts) {
    const auto* text = text_member(value, name);
    if (text == nullptr) return fail("the pending sign-in has no `" + std::string(name) + "`");
    *field = *text;
  }
  const auto created = integer_member(value, "created_ms");
  if (!created) return fail("the pending sign-in has no `created_ms`");
  login.created_ms = *created;
  return login;
}

// The S256 challenge of PKCE: the SHA-256 of the verifier's characters as unpadded base64url, so
// 32 digest bytes become 43 characters. The provider computes it again from the verifier that
// complete_login sends, and a mismatch means the code was requested by someone else.
std::string code_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url(digest);
}

std::string authorization_url(const ProviderMetadata& provider, const OidcSettings& settings,
                              const PendingLogin& login) {
  std::string url = provider.authorization_endpoint;
  // An endpoint may carry a query of its own, which has to be kept: one ending in "/auth?tenant=a"
  // continues with "&", one ending in "/auth" with "?".
  url += provider.authorization_endpoint.find('?') == std::string::npos ? '?' : '&';
  url += form::serialize({{"response_type", "code"},
                          {"client_id", settings.client_id},
                          {"redirect_uri", settings.redirect_uri},
                          {"scope", settings.scopes},
                          {"state", login.state},
                          {"nonce", login.nonce},
                          {"code_challenge", code_challenge(login.code_verifier)},
                          {"code_challenge_method", "S256"}});
  return url;
}

// Checks the header, then the key, the signature and last the claims, so no claim is read before
// the signature has verified. Only a failure to find a key sets the error's first field to true,
// which complete_login reads as unknown_key and answers by refetching the keys; the other refusals
// are final. `keys` must outlive the call, as the chosen key is borrowed from it.
std::expected<json::Value, TokenError> verify_id_token(std::string_view token, const KeySet& keys,
                                                       const IdTokenCheck& check) {
  const auto refuse = [](std::string message) {
    return std::unexpected(TokenError{false, std::move(message)});
  };
  if (token.size() > kMaxToken) return refuse("the ID token is too long");
  // The header is read before cjose sees the token, so that nothing but an advertised
  // asymmetric algorithm (never "none", never HMAC) gets as far as a signature check.
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return refuse("the ID token is not a compact JWS");
  cjose_err err{};
  std::uint8_t* header_bytes = nullptr;
  std::size_t header_size = 0;
  if (!cjose_base64url_decode(token.data(), dot, &header_bytes, &header_size, &err))
    return refuse("the ID token's header is not base64url");
  const std::string header_text(reinterpret_cast<const char*>(header_bytes), header_size);
  // cjose allocated the decoded bytes, so they go back through its own deallocator, once
  // header_text holds a copy.
  cjose_get_dealloc()(header_bytes);
  const auto header = json::parse_unique(header_text);
  if (!header || !header->is_object()) return refuse("the ID token's header is not a JSON object");
  const auto* alg = text_member(*header, "alg");
  if (alg == nullptr) return refuse("the ID token's header names no algorithm");
  // The algorithm must pass both tests: asymmetric holds even if a caller fills check.algorithms
  // with something else, and the list narrows it to what the provider advertised.
  if (!asymmetric(*alg) || std::ranges::find(check.algorithms, *alg) == check.algorithms.end())
    return refuse("the ID token is signed with " + *alg + ", which is not accepted");

  const KeySet::Key* key = nullptr;
  if (const auto* kid = text_member(*header, "kid")) {
    key = keys.find(*kid);
    if (key == nullptr)
      return std::unexpected(TokenError{true, "the ID token's key id " + *kid + " is unknown"});
  } else {
    // Without a key id, only a provider with exactly one key of the right type is clear.
    for (const auto& candidate : keys.keys()) {
      // Only the type is compared here. With one RSA and one EC key, an RS256 token gets the RSA
      // key; with two RSA keys the choice is ambiguous and refused, even if their `alg` members
      // differ.
      if (candidate->kty != key_type_for(*alg)) continue;
      if (key != nullptr) return refuse("the ID token names no key id and several keys fit");
      key = candidate.get();
    }
    if (key == nullptr) return std::unexpected(TokenError{true, "no key fits the ID token"});
  }
  // Also covers a key found by id, which has not been matched to the algorithm yet: an ES256 token
  // naming an RSA key stops here. A key that names its own `alg` serves that one only, so an RS256
  // key does not verify PS256.
  if (key->kty != key_type_for(*alg) || (!key->alg.empty() && key->alg != *alg))
    return refuse("the ID token's key does not belong to " + *alg);

  const std::string compact(token);
  const std::unique_ptr<cjose_jws_t, void (*)(cjose_jws_t*)> jws(
      cjose_jws_import(compact.c_str(), compact.size(), &err), cjose_jws_release);
  if (!jws) return refuse("the ID token cannot be read as a JWS");
  if (!cjose_jws_verify(jws.get(), key->jwk.get(), &err))
    return refuse("the ID token's signature does not verify");
  std::uint8_t* payload = nullptr;
  std::size_t payload_size = 0;
  if (!cjose_jws_get_plaintext(jws.get(), &payload, &payload_size, &err))
    return refuse("the ID token has no payload");
  // The payload bytes belong to jws, so they are not freed here, and they are parsed into a value
  // of its own before jws goes away.
  auto claims =
      json::parse_unique(std::string_view(reinterpret_cast<const char*>(payload), payload_size));
  if (!claims || !claims->is_object()) return refuse("the ID token's claims are not a JSON object");

  const auto* iss = text_member(*claims, "iss");
  if (iss == nullptr || *iss != check.issuer)
    return refuse("the ID token was issued by " + (iss ? *iss : std::string("nobody")) + ", not " +
                  check.issuer);
  // `aud` may be one string or a list. Either must contain this client's id, and the number of
  // entries is kept for the azp rule below.
  const auto aud = claims->find("aud");
  bool audience = false;
  std::size_t audiences = 0;
  if (aud != claims->end() && aud->is_string()) {
    audience = aud->get_ref<const std::string&>() == check.client_id;
    audiences = 1;
  } else if (aud != claims->end() && aud->is_array()) {
    for (const auto& one : *aud) audience |= one.is_string() && one == check.client_id;
    audiences = aud->size();
  }
  if (!audience) return refuse("the ID token is not meant for this client");
  const auto* azp = text_member(*claims, "azp");
  // contains is asked separately because text_member gives null for an azp that is not a string,
  // which must be refused and not taken for absent.
  if (claims->contains("azp") && (azp == nullptr || *azp != check.client_id))
    return refuse("the ID token was issued to another party");
  if (audiences > 1 && azp == nullptr)
    return refuse("the ID token has several audiences and no azp");
  const auto exp = date_member(*claims, "exp");
  if (!exp) return refuse("the ID token has no expiry");
  // The skew widens each time check in the token's favour. With skew_s at 60 and exp at 1000, a
  // token still passes at 1060 and is refused at 1061; iat and nbf may likewise lie up to 60
  // seconds ahead.
  if (check.now_s > *exp + check.skew_s) return refuse("the ID token has expired");
  const auto iat = date_member(*claims, "iat");
  if (!iat) return refuse("the ID token has no issue time");
  if (*iat > check.now_s + check.skew_s) return refuse("the ID token was issued in the future");
  if (claims->contains("nbf")) {
    const auto nbf = date_member(*claims, "nbf");
    if (!nbf) return refuse("the ID token's nbf is not a date");
    if (*nbf > check.now_s + check.skew_s) return refuse("the ID token is not valid yet");
  }
  const auto* nonce = text_member(*claims, "nonce");
  // Ties the token to this one sign-in: the nonce went out in the authorization URL, so a token
  // issued for another sign-in carries a different one.
  if (nonce == nullptr || !same_secret(*nonce, check.nonce))
    return refuse("the ID token's nonce does not match the sign-in");
  const auto* sub = text_member(*claims, "sub");
  if (sub == nullptr || sub->empty()) return refuse("the ID token has no subject");
  return std::move(*claims);
}

// Only the subject is required. A missing or empty username falls back to the subject, and the
// display name to the username, so neither is ever blank. Groups may be a list, whose non-string
// entries are dropped, or a single string, taken as one group; any other form gives no groups.
Result<User> user_from_claims(const json::Value& claims, std::string_view groups_claim) {
  User user;
  const auto* sub = text_member(claims, "sub");
  if (sub == nullptr || sub->empty()) return fail("the claims have no subject");
  user.sub = *sub;
  const auto* username = text_member(claims, "preferred_username");
  user.username = username != nullptr && !username->empty() ? *username : user.sub;
  const auto* name = text_member(claims, "name");
  user.display_name = name != nullptr && !name->empty() ? *name : user.username;
  const auto groups = claims.find(groups_claim);
  if (groups != claims.end() && groups->is_array()) {
    for (const auto& group : *groups)
      if (group.is_string()) user.groups.push_back(group.get<std::string>());
  } else if (groups != claims.end() && groups->is_string()) {
    user.groups.push_back(groups->get<std::string>());
  }
  return user;
}

// Contacts nobody: until discover succeeds, provider_ holds nothing and login_url and
// complete_login fail.
Oidc::Oidc(OidcSettings settings) : settings_(std::move(settings)) {}

Result<std::shared_ptr<const KeySet>> Oidc::fetch_keys(const std::string& jwks_uri) {
  http::Client client;
  client.set_limits({kMaxJwks, kProviderTimeoutMs});
  auto response = client.get(jwks_uri);
  if (!response) return fail_with("fetching " + jwks_uri + ": ", response.error());
  if (auto status = http::error_for_status(*response); !status)
    return std::unexpected(status.error());
  if (response->body_error) return fail_with("fetching " + jwks_uri + ": ", *response->body_error);
  auto keys = KeySet::parse(response->body);
  if (!keys) return fail_with("reading " + jwks_uri + ": ", keys.error());
  return std::make_shared<const KeySet>(std::move(*keys));
}

// Stores the provider only after both the metadata and the keys have been read, so a failed call
// leaves an earlier snapshot in use.
Status Oidc::discover() {
  std::string address = settings_.issuer;
  while (!address.empty() && address.back() == '/') address.pop_back();
  // Trailing slashes are trimmed for the address alone, to avoid a double slash; parse_discovery
  // still gets the issuer exactly as configured.
  address += "/.well-known/openid-configuration";
  auto document = fetch_json(address, kMaxDocument);
  if (!document) return std::unexpected(document.error());
  auto metadata = parse_discovery(document->dump(), settings_.issuer);
  if (!metadata) return fail_with("reading " + address + ": ", metadata.error());
  auto keys = fetch_keys(metadata->jwks_uri);
  if (!keys) return std::unexpected(keys.error());
  // Metadata and keys are swapped in together. A login already under way keeps the snapshot it
  // loaded, through its own shared_ptr.
  provider_.store(std::make_shared<const Provider>(Provider{std::move(*metadata), *keys}));
  return {};
}

Result<std::string> Oidc::login_url(const PendingLogin& login) const {
  const auto provider = provider_.load();
  if (!provider) return fail("the sign-in provider has not been reached yet");
  return authorization_url(provider->metadata, settings_, login);
}

// Uses the code_verifier and nonce of `login`; its state, return_to and created_ms are not looked
// at here. One snapshot, loaded at the start, supplies the token endpoint, the issuer and the
// algorithms throughout, even if discover replaces provider_ meanwhile.
Result<User> Oidc::complete_login(const PendingLogin& login, std::string_view code,
                                  std::int64_t now_ms) {
  auto provider = provider_.load();
  if (!provider) return fail("the sign-in provider has not been reached yet");

  std::optional<http::BasicAuth> auth;
  form::Pairs fields{{"grant_type", "authorization_code"},
                     {"code", std::string(code)},
                     {"redirect_uri", settings_.redirect_uri},
                     {"code_verifier", login.code_verifier}};
  // A client with a secret authenticates by HTTP Basic; one without has only its client_id in the
  // form to name itself, and relies on the code_verifier.
  if (settings_.client_secret) {
    // Basic credentials are form-encoded first (RFC 6749, section 2.3.1).
    http::BasicAuth basic;
    form::append_encoded(basic.user, settings_.client_id);
    form::append_encoded(basic.password, *settings_.client_secret);
    auth = std::move(basic);
  } else {
    fields.emplace_back("client_id", settings_.client_id);
  }
  http::Client client;
  client.set_limits({kMaxDocument, kProviderTimeoutMs});
  const auto& token_endpoint = provider->metadata.token_endpoint;
  auto response = client.post_form(token_endpoint, form::serialize(fields), auth);
  if (!response)
    return fail_with("exchanging the code at " + token_endpoint + ": ", response.error());
  if (response->body_error)
    return fail_with("exchanging the code at " + token_endpoint + ": ", *response->body_error);
  // Parsed before the status is looked at, because a refusal may carry an `error` member worth
  // reporting: a 400 gives "status 400, invalid_grant". With another status a body that is not
  // JSON does no harm; with 200 it fails below.
  auto body = json::parse(response->body);
  if (response->status != 200) {
    std::string detail = "status " + std::to_string(response->status);
    if (body && body->is_object())
      if (const auto* error = text_member(*body, "error")) detail += ", " + *error;
    return fail("the token endpoint refused the code (" + detail + ")");
  }
  if (!body || !body->is_object()) return fail("the token endpoint's answer is not a JSON object");
  const auto* id_token = text_member(*body, "id_token");
  if (id_token == nullptr) return fail("the token endpoint sent no ID token");

  // The checks count in whole seconds, so the millisecond clock is divided: 1700000000999 becomes
  // 1700000000.
  IdTokenCheck check{provider->metadata.issuer, settings_.client_id, login.nonce,
                     provider->metadata.signing_algs, now_ms / 1000};
  auto claims = verify_id_token(*id_token, *provider->keys, check);
  if (!claims && claims.error().unknown_key) {
    // The provider may have rotated its keys: fetch them again, but not more than once a
    // minute, so that tokens with made-up key ids cannot make us hammer the provider.
    std::shared_ptr<const KeySet> fresh;
    {
      // Guards last_refetch_ and is held during the fetch, so one login at a time decides whether
      // a refetch is due and carries it out.
      const std::lock_guard lock(refetch_mutex_);
      const auto now = std::chrono::steady_clock::now();
      if (!last_refetch_ || now - *last_refetch_ >= kRefetchInterval) {
        // Set before the fetch, so a failed attempt uses up the minute too and an unreachable
        // provider is not asked again by each login.
        last_refetch_ = now;
        auto keys = fetch_keys(provider->metadata.jwks_uri);
        if (!keys) return fail_with("refreshing the provider's keys: ", keys.error());
        fresh = *keys;
        // Only the keys are new; the metadata is carried over, and later logins start from this
        // snapshot.
        provider_.store(std::make_shared<const Provider>(Provider{provider->metadata, fresh}));
      }
    }
    // Repeats every check, not just the key lookup. `fresh` is null when no fetch was due, which
    // leaves the first refusal standing; a key that is still unknown is refused without another
    // fetch.
    if (fresh) claims = verify_id_token(*id_token, *fresh, check);
  }
  if (!claims) return fail(claims.error().message);
  return user_from_claims(*claims, settings_.groups_claim);
}

}  // namespace ventrel::auth
