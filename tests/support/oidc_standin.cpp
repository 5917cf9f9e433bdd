#include "support/oidc_standin.hpp"

extern "C" {
#include <cjose/cjose.h>
}
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "support/loopback.hpp"
#include "ventrel/url/form.hpp"

namespace ventrel::testing {

namespace {

cjose_jwk_t* as_key(void* key) { return static_cast<cjose_jwk_t*>(key); }

// The buffer comes from cjose's allocator, so it is copied into a string and then released with
// cjose's own deallocator, not delete.
std::string b64url(std::string_view bytes) {
  char* out = nullptr;
  std::size_t size = 0;
  cjose_err err{};
  if (!cjose_base64url_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                              &out, &size, &err))
    throw std::runtime_error("base64url failed");
  std::string text(out, size);
  cjose_get_dealloc()(out);
  return text;
}

// The PKCE S256 transform: the 32 raw digest bytes, not their hex text, are encoded, which gives
// 43 characters without padding.
std::string s256(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return b64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The caller owns the returned key and must release it with cjose_jwk_release.
cjose_jwk_t* new_rsa_key(const std::string& kid) {
  static const std::uint8_t e[] = {1, 0, 1};
  cjose_err err{};
  auto* key = cjose_jwk_create_RSA_random(2048, e, sizeof e, &err);
  if (key == nullptr || !cjose_jwk_set_kid(key, kid.data(), kid.size(), &err))
    throw std::runtime_error("cannot make an RSA key");
  return key;
}

// Returns the compact form, header.payload.signature. Every value in `header_fields` must be a
// JSON string, since it is read with get<std::string>().
std::string sign(const cjose_jwk_t* key, const json::Value& header_fields,
                 const std::string& payload) {
  cjose_err err{};
  auto* header = cjose_header_new(&err);
  for (const auto& [name, value] : header_fields.items())
    cjose_header_set(header, name.c_str(), value.get<std::string>().c_str(), &err);
  auto* jws = cjose_jws_sign(key, header, reinterpret_cast<const std::uint8_t*>(payload.data()),
                             payload.size(), &err);
  cjose_header_release(header);
  if (jws == nullptr) throw std::runtime_error(std::string("signing failed: ") + err.message);
  const char* compact = nullptr;
  cjose_jws_export(jws, &compact, &err);
  // The exported text belongs to the JWS object, so it is copied before that object is released.
  std::string token(compact);
  cjose_jws_release(jws);
  return token;
}

// Returns the first match. A missing field and an empty one look the same to the caller.
std::string form_value(const std::string& text, std::string_view name) {
  for (auto& [key, value] : form::parse(text))
    if (key == name) return value;
  return {};
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has hung up into an error return; otherwise SIGPIPE could end
    // the whole test process. Any error but EINTR drops the rest of the reply without a report.
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

OidcStandin::OidcStandin(int port) {
  kid_ = "standin-key-0";
  key_ = new_rsa_key(kid_);
  const auto listener = listen_on_loopback(port);
  listener_ = listener.fd;
  port_ = listener.port;
  thread_ = std::thread([this] { serve(); });
}

OidcStandin::~OidcStandin() {
  // Shutting the listener down makes the blocked accept4 fail, which ends serve(). The descriptor
  // is closed only after the join, so its number cannot be reused while the thread still passes it
  // to accept4.
  shutdown(listener_, SHUT_RDWR);
  thread_.join();
  close(listener_);
  cjose_jwk_release(as_key(key_));
}

std::string OidcStandin::issuer() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Only one plan is held: a second call before a token is issued replaces the first.
void OidcStandin::plan_next_token(Plan plan) {
  const std::lock_guard lock(mutex_);
  plan_ = std::move(plan);
}

// The lock covers the whole exchange, so no request sees the new key id with the old key. The
// first rotation yields "standin-key-1". Making the key takes a while, and requests that need the
// lock wait for it.
void OidcStandin::rotate_keys() {
  const std::lock_guard lock(mutex_);
  cjose_jwk_release(as_key(key_));
  kid_ = "standin-key-" + std::to_string(++generation_);
  key_ = new_rsa_key(kid_);
}

int OidcStandin::jwks_fetches() const {
  const std::lock_guard lock(mutex_);
  return jwks_fetches_;
}

int OidcStandin::tokens_issued() const {
  const std::lock_guard lock(mutex_);
  return tokens_issued_;
}

// Call with mutex_ held, as route() and token() do. It must not lock the mutex itself, because
// std::mutex is not recursive.
std::string OidcStandin::public_jwks() const {
  cjose_err err{};
  // The false argument leaves the private key fields out of the JSON.
  char* text = cjose_jwk_to_json(as_key(key_), false, &err);
  auto key = json::Value::parse(text);
  cjose_get_dealloc()(text);
  key["use"] = "sig";
  key["alg"] = "RS256";
  return json::Value{{"keys", json::Value::array({key})}}.dump();
}

// Call with mutex_ held, since it reads key_ and kid_. The defaults describe a token valid for 300
// seconds from now; the plan's claims are applied after them and so win, even over "iss" or
// "nonce".
std::string OidcStandin::make_token(const Plan& plan, const std::string& nonce) const {
  const auto now = now_s();
  json::Value claims = {{"iss", issuer()},
                        {"aud", kClientId},
                        {"sub", "standin-user-1"},
                        {"nonce", nonce},
                        {"iat", now},
                        {"exp", now + 300},
                        {"preferred_username", "bob"},
                        {"name", "Bob Standin"},
                        {"groups", {"staff"}}};
  for (const auto& [name, value] : plan.claims.items()) {
    if (value.is_null())
      claims.erase(name);
    else
      claims[name] = value;
  }
  const auto payload = claims.dump();
  switch (plan.signing) {
    case Plan::Signing::Valid:
      return sign(as_key(key_), {{"alg", "RS256"}, {"kid", kid_}}, payload);
    case Plan::Signing::None:
      // An unsigned token keeps its final dot with nothing after it, so it still has three parts.
      return b64url(R"({"alg":"none","kid":")" + kid_ + R"("})") + "." + b64url(payload) + ".";
    case Plan::Signing::HmacWithPublicKey: {
      // The classic confusion: the published key's text used as an HMAC secret.
      const auto secret = public_jwks();
      cjose_err err{};
      // The secret is byte for byte the body that /jwks serves for the current key, and the header
      // keeps that key's id, so a lookup by id finds the RSA key while the header asks for HS256.
      auto* hmac = cjose_jwk_create_oct_spec(reinterpret_cast<const std::uint8_t*>(secret.data()),
                                             secret.size(), &err);
      auto token = sign(hmac, {{"alg", "HS256"}, {"kid", kid_}}, payload);
      cjose_jwk_release(hmac);
      return token;
    }
    case Plan::Signing::UnpublishedKey: {
      // The signature is a genuine RS256 one, but its key id never appears in /jwks, as rotated
      // ids all begin with "standin-key-".
      auto* other = new_rsa_key("never-published");
      auto token = sign(other, {{"alg", "RS256"}, {"kid", "never-published"}}, payload);
      cjose_jwk_release(other);
      return token;
    }
  }
  return {};
}

void OidcStandin::serve() {
  for (int connection; (connection = accept_next(listener_)) >= 0;) {
    answer(connection);
    close(connection);
  }
}

void OidcStandin::answer(int connection) {
  std::string request;
  const std::size_t head_end = read_request_head(connection, request);
  if (head_end == std::string::npos) return;
  std::size_t content_length = 0;
  std::string authorization;
  {
    std::string lower = request.substr(0, head_end);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      content_length = std::stoul(lower.substr(at + 17));
    if (const auto at = lower.find("\r\nauthorization:"); at != std::string::npos) {
      const auto end = request.find("\r\n", at + 2);
      authorization = request.substr(at + 16, end - at - 16);
      while (!authorization.empty() && authorization.front() == ' ') authorization.erase(0, 1);
    }
  }
  char buf[4096];
  while (request.size() < head_end + 4 + content_length) {
    const ssize_t n = recv(connection, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  const auto first_space = request.find(' ');
  const auto second_space = request.find(' ', first_space + 1);
  const auto method = request.substr(0, first_space);
  const auto target = request.substr(first_space + 1, second_space - first_space - 1);
  const auto reply =
      route(method, target, authorization, request.substr(head_end + 4, content_length));
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
  head += "Content-Type: " + reply.content_type + "\r\n";
  head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
  head += "Connection: close\r\n\r\n";
  send_all(connection, head);
  send_all(connection, reply.body);
}

OidcStandin::Answer OidcStandin::route(const std::string& method, const std::string& target,
                                       const std::string& authorization, const std::string& body) {
  const auto question = target.find('?');
  // Without a '?' the position is npos, and substr then returns the whole target.
  const auto path = target.substr(0, question);
  const auto query = question == std::string::npos ? std::string() : target.substr(question + 1);
  if (method == "GET" && path == "/.well-known/openid-configuration") {
    return {200, json::Value{{"issuer", issuer()},
                             {"authorization_endpoint", issuer() + "/authorize"},
                             {"token_endpoint", issuer() + "/token"},
                             {"jwks_uri", issuer() + "/jwks"},
                             {"response_types_supported", {"code"}},
                             {"subject_types_supported", {"public"}},
                             {"id_token_signing_alg_values_supported", {"RS256"}}}
                     .dump()};
  }
  if (method == "GET" && path == "/jwks") {
    const std::lock_guard lock(mutex_);
    ++jwks_fetches_;
    return {200, public_jwks()};
  }
  // Nobody logs in here: a well-formed request is granted at once. The state is only echoed in the
  // redirect, while the nonce, challenge and redirect URI are kept for /token.
  if (method == "GET" && path == "/authorize") {
    if (form_value(query, "client_id") != kClientId ||
        form_value(query, "code_challenge_method") != "S256" ||
        form_value(query, "response_type") != "code")
      return {400, "bad authorization request", "text/plain"};
    const std::lock_guard lock(mutex_);
    const auto code = "code-" + std::to_string(++code_counter_);
    const auto redirect_uri = form_value(query, "redirect_uri");
    codes_[code] = {form_value(query, "nonce"), form_value(query, "code_challenge"), redirect_uri};
    std::string location = redirect_uri + "?";
    location += form::serialize({{"code", code}, {"state", form_value(query, "state")}});
    return {302, "", "text/plain", location};
  }
  // Called without the lock, because token() takes mutex_ itself.
  if (method == "POST" && path == "/token") return token(authorization, body);
  return {404, "not found", "text/plain"};
}

OidcStandin::Answer OidcStandin::token(const std::string& authorization, const std::string& body) {
  const auto refuse = [](std::string error) {
    return Answer{400, json::Value{{"error", std::move(error)}}.dump()};
  };
  // HTTP Basic is standard Base64 with padding.
  const std::string credentials = std::string(kClientId) + ":" + kClientSecret;
  // Room for the padded text and the NUL that EVP_EncodeBlock appends: 29 bytes of credentials
  // need 4 * 10 + 1 = 41. The resize to its return value, 40, drops the NUL again.
  std::string expected(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  expected.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                      reinterpret_cast<const unsigned char*>(credentials.data()),
                      static_cast<int>(credentials.size()))));
  if (authorization != "Basic " + expected) return Answer{401, R"({"error":"invalid_client"})"};
  const std::lock_guard lock(mutex_);
  const auto it = codes_.find(form_value(body, "code"));
  if (form_value(body, "grant_type") != "authorization_code" || it == codes_.end())
    return refuse("invalid_grant");
  // Copied, since erasing the entry invalidates the iterator. The code is spent before the next
  // checks, so a wrong verifier or redirect URI uses it up too.
  const auto authorization_request = it->second;
  codes_.erase(it);
  if (form_value(body, "redirect_uri") != authorization_request.redirect_uri ||
      s256(form_value(body, "code_verifier")) != authorization_request.challenge)
    return refuse("invalid_grant");
  ++tokens_issued_;
  const auto id_token = make_token(plan_, authorization_request.nonce);
  // A plan serves one token; the next is an ordinary valid one unless the test plans again.
  // Refused requests leave the plan in place.
  plan_ = Plan{};
  return {200, json::Value{{"access_token", "standin-access"},
                           {"token_type", "Bearer"},
                           {"expires_in", 300},
                           {"id_token", id_token}}
                   .dump()};
}

}  // namespace ventrel::testing
