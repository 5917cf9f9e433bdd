/*
 * Checks the steps of an OpenID Connect sign-in that need no network, in the order a login uses
 * them. A pending login holds the state, nonce and code verifier, survives storage as JSON, and
 * supplies the values of the authorization URL. The discovery document and the key set decide
 * which algorithms and keys are accepted for ID tokens. Finally the claims are turned into the
 * stored user. Documents are passed in as text and errors are compared by their message.
 */
#include "ventrel/auth/oidc.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ventrel::auth;

// The same verifier and challenge appear in the authorization URL test below, so the two have to
// be changed together.
TEST(Oidc, CodeChallengeIsS256) {
  // As the openssl command line computes it: printf %s VERIFIER | openssl dgst -sha256
  // -binary | base64, with "+/" as "-_" and no padding.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mJ92K1JLVIdhyJY4AUIVc8yk6E5mB8"),
            "hQmICKO8kELpCWuTLmuyg-B3xECDWjR1V1qYrkOoPc8");
}

TEST(Oidc, PendingLoginsAreFreshAndSurviveTheSession) {
  // Both calls get the same arguments, so any difference between the results comes from the random
  // values. A repeated state or nonce would let one login's response pass for another's.
  const auto a = new_pending_login("/x", 1000);
  const auto b = new_pending_login("/x", 1000);
  EXPECT_NE(a.state, b.state);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.code_verifier, b.code_verifier);
  // Base64url carries 6 bits a character, so 256 bits need 43 characters without padding (42 would
  // carry only 252).
  EXPECT_EQ(a.code_verifier.size(), 43u);  // 256 bits; RFC 7636 asks for 43 to 128 characters
  const auto back = pending_login_from_json(to_json(a));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->state, a.state);
  EXPECT_EQ(back->code_verifier, a.code_verifier);
  EXPECT_EQ(back->return_to, "/x");
  EXPECT_EQ(back->created_ms, 1000);
  // An object with only the state is refused, so an incomplete stored login cannot continue with
  // an empty nonce or verifier.
  EXPECT_FALSE(pending_login_from_json(ventrel::json::Value{{"state", "s"}}));
}

TEST(Oidc, AuthorizationUrlCarriesPkceStateAndNonce) {
  // The endpoint already has a query, so the parameters must be joined with "&". A second "?"
  // would spoil the value of `tenant`.
  ProviderMetadata provider{"https://id.example", "https://id.example/auth?tenant=1", "", "", {}};
  OidcSettings settings;
  settings.client_id = "app";
  settings.redirect_uri = "https://site.example/auth/callback";
  // In order: state, nonce, code verifier, return path and creation time. The last two stay with
  // the site and do not appear in the URL.
  PendingLogin login{"st", "no", "dBjftJeZ4CVP-mJ92K1JLVIdhyJY4AUIVc8yk6E5mB8", "/", 0};
  // The redirect address is percent-encoded and the spaces between scopes become "+". The scopes
  // were not set above, so they are the defaults. Only the challenge is sent; the verifier stays
  // back for the token request.
  EXPECT_EQ(authorization_url(provider, settings, login),
            "https://id.example/auth?tenant=1&response_type=code&client_id=app&redirect_uri="
            "https%3A%2F%2Fsite.example%2Fauth%2Fcallback&scope=openid+profile+email&state=st&"
            "nonce=no&code_challenge=hQmICKO8kELpCWuTLmuyg-B3xECDWjR1V1qYrkOoPc8&"
            "code_challenge_method=S256");
}

TEST(Oidc, DiscoveryDocuments) {
  // Has no comma at either end, so each document below must add its own around it.
  const std::string endpoints =
      R"("authorization_endpoint":"https://id.example/a","token_endpoint":"https://id.example/t",)"
      R"("jwks_uri":"https://id.example/k")";
  const auto good = parse_discovery(
      R"({"issuer":"https://id.example",)" + endpoints +
          R"(,"id_token_signing_alg_values_supported":["HS256","none","ES256","RS256"]})",
      "https://id.example");
  ASSERT_TRUE(good) << good.error().message;
  // HS256 signs with a shared secret and `none` does not sign at all, so both are dropped. The
  // remaining algorithms keep the provider's order.
  EXPECT_EQ(good->signing_algs, (std::vector<std::string>{"ES256", "RS256"}));

  const std::pair<std::string, std::string> failures[] = {
      {R"({"issuer":"https://other.example",)" + endpoints + "}",
       "the discovery document names the issuer https://other.example, not https://id.example"},
      {R"({"issuer":"https://id.example","token_endpoint":"https://id.example/t"})",
       "the discovery document has no `authorization_endpoint`"},
      {R"({"issuer":"https://id.example",)" + endpoints +
           R"(,"id_token_signing_alg_values_supported":["HS256","none"]})",
       "the provider advertises no asymmetric ID token signature algorithm"},
      {"[]", "the discovery document is not a JSON object"},
  };
  for (const auto& [body, message] : failures) {
    const auto parsed = parse_discovery(body, "https://id.example");
    EXPECT_FALSE(parsed) << body;
    // The error may be read only when parsing failed; a document accepted by mistake has already
    // been reported by the line above.
    if (!parsed) {
      EXPECT_EQ(parsed.error().message, message) << body;
    }
  }
}

// Of three keys one remains: the first is symmetric and the second is marked for encryption. The
// third states no use and is kept as a signature key.
TEST(Oidc, KeySetsKeepOnlySignatureKeys) {
  const auto keys = KeySet::parse(
      R"({"keys":[{"kty":"oct","k":"c2VjcmV0","kid":"hmac"},)"
      R"({"kty":"EC","crv":"P-256","kid":"enc","use":"enc",)"
      R"("x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"},)"
      R"({"kty":"EC","crv":"P-256","kid":"sig",)"
      R"("x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"}]})");
  ASSERT_TRUE(keys) << keys.error().message;
  EXPECT_EQ(keys->size(), 1u);
  EXPECT_NE(keys->find("sig"), nullptr);
  EXPECT_EQ(keys->find("hmac"), nullptr);
  // `keys` must be an array. In the next line a modulus that is not base64url fails the whole set,
  // where an unsuitable key is merely left out.
  EXPECT_FALSE(KeySet::parse(R"({"keys":{}})"));
  EXPECT_FALSE(KeySet::parse(R"({"keys":[{"kty":"RSA","n":"!!","e":"AQAB"}]})"));
}

TEST(Oidc, ClaimsBecomeTheUser) {
  struct Case {
    std::string claims;
    std::string user;  // the stored JSON, or the failure
  };
  // Missing names fall back step by step: the display name to the username, and the username to
  // the subject. With only `sub` "s1", all three become "s1". A single string counts as a list of
  // one group, and entries that are not strings are dropped. Only the subject is required.
  const Case cases[] = {
      {R"({"sub":"s1","preferred_username":"ann","name":"Ann Example","groups":["a","b"]})",
       R"({"sub":"s1","username":"ann","display_name":"Ann Example","groups":["a","b"]})"},
      {R"({"sub":"s1","preferred_username":"ann"})",
       R"({"sub":"s1","username":"ann","display_name":"ann","groups":[]})"},
      {R"({"sub":"s1"})", R"({"sub":"s1","username":"s1","display_name":"s1","groups":[]})"},
      {R"({"sub":"s1","roles":"staff","groups":["x"]})",
       R"({"sub":"s1","username":"s1","display_name":"s1","groups":["staff"]})"},
      {R"({"sub":"s1","roles":["staff",7,null]})",
       R"({"sub":"s1","username":"s1","display_name":"s1","groups":["staff"]})"},
      {R"({"name":"x"})", "the claims have no subject"},
  };
  for (const auto& c : cases) {
    const auto claims = ventrel::json::Value::parse(c.claims);
    // The claim that holds the groups is configurable, so cases that mention `roles` read that
    // one. The fourth case has both claims and must yield only "staff", without "x" from `groups`.
    const bool roles = c.claims.find("roles") != std::string::npos;
    const auto user = user_from_claims(claims, roles ? "roles" : "groups");
    // A case that should succeed but fails ends up here too, and is caught because its error does
    // not equal the expected JSON.
    if (!user) {
      EXPECT_EQ(user.error().message, c.user);
      continue;
    }
    ventrel::json::Writer w;
    write(w, *user);
    EXPECT_EQ(w.text(), c.user) << c.claims;
  }
}

}  // namespace
