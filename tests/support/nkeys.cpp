#include "support/nkeys.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "ventrel/nats/nkey.hpp"
#include "ventrel/support/base64.hpp"

namespace ventrel::testing {

namespace {

constexpr std::uint8_t kSeedPrefix = 18 << 3;

EVP_PKEY* private_key(const std::string& raw_seed) {
  auto* key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw_seed.data()), 32);
  if (key == nullptr) throw std::runtime_error("not an Ed25519 key");
  return key;
}

std::string base64url(std::string_view bytes) { return base64::url(bytes, base64::Padding::Drop); }

}  // namespace

Nkey new_nkey(NkeyKind kind) {
  Nkey out;
  out.raw_seed.resize(32);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.raw_seed.data()), 32) != 1)
    throw std::runtime_error("no random bytes");
  const auto prefix = static_cast<std::uint8_t>(kind);
  std::vector<std::uint8_t> seed{static_cast<std::uint8_t>(kSeedPrefix | (prefix >> 5)),
                                 static_cast<std::uint8_t>((prefix & 31) << 3)};
  seed.insert(seed.end(), out.raw_seed.begin(), out.raw_seed.end());
  out.seed = ventrel::nats::encode_key(seed);

  auto* key = private_key(out.raw_seed);
  std::vector<std::uint8_t> public_key(33);
  std::size_t size = 32;
  EVP_PKEY_get_raw_public_key(key, public_key.data() + 1, &size);
  EVP_PKEY_free(key);
  public_key[0] = prefix;
  out.public_key = ventrel::nats::encode_key(public_key);
  return out;
}

std::string sign_jwt(const Nkey& issuer, const std::string& claims) {
  static int counter = 0;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string header = base64url(R"({"typ":"JWT","alg":"ed25519-nkey"})");
  const std::string body = base64url("{\"jti\":\"TESTJWT" + std::to_string(++counter) +
                                     "\",\"iat\":" + std::to_string(now) + ",\"iss\":\"" +
                                     issuer.public_key + "\"," + claims + "}");
  const std::string signed_part = header + "." + body;
  auto* key = private_key(issuer.raw_seed);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  const bool ok = EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size,
                                 reinterpret_cast<const unsigned char*>(signed_part.data()),
                                 signed_part.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("cannot sign the JWT");
  return signed_part + "." + base64url(signature);
}

OperatorSetup operator_setup(const std::string& dir) {
  const auto op = new_nkey(NkeyKind::Operator);
  const auto account = new_nkey(NkeyKind::Account);
  const auto system = new_nkey(NkeyKind::Account);  // JetStream needs a system account
  const auto user = new_nkey(NkeyKind::User);
  const auto operator_jwt = sign_jwt(op, "\"name\":\"test-operator\",\"sub\":\"" + op.public_key +
                                             "\",\"nats\":{\"type\":\"operator\",\"version\":2}");
  const auto account_jwt = sign_jwt(
      op, "\"name\":\"app\",\"sub\":\"" + account.public_key +
              "\",\"nats\":{\"limits\":{\"subs\":-1,\"data\":-1,\"payload\":-1,\"imports\":-1,"
              "\"exports\":-1,\"wildcards\":true,\"conn\":-1,\"leaf\":-1,\"mem_storage\":-1,"
              "\"disk_storage\":-1,\"streams\":-1,\"consumer\":-1},\"default_permissions\":{"
              "\"pub\":{},\"sub\":{}},\"type\":\"account\",\"version\":2}");
  const auto system_jwt =
      sign_jwt(op, "\"name\":\"SYS\",\"sub\":\"" + system.public_key +
                       "\",\"nats\":{\"limits\":{\"subs\":-1,\"data\":-1,\"payload\":-1,"
                       "\"imports\":-1,\"exports\":-1,\"wildcards\":true,\"conn\":-1,"
                       "\"leaf\":-1},\"type\":\"account\",\"version\":2}");
  const auto user_jwt =
      sign_jwt(account, "\"name\":\"host\",\"sub\":\"" + user.public_key +
                            "\",\"nats\":{\"pub\":{},\"sub\":{},\"subs\":-1,\"data\":-1,"
                            "\"payload\":-1,\"type\":\"user\",\"version\":2}");
  const auto operator_file = dir + "/operator.jwt";
  std::ofstream(operator_file) << operator_jwt << "\n";
  OperatorSetup out;
  out.server_config = "operator: \"" + operator_file + "\"\nsystem_account: " + system.public_key +
                      "\nresolver: MEMORY\nresolver_preload: {\n  " + account.public_key + ": \"" +
                      account_jwt + "\"\n  " + system.public_key + ": \"" + system_jwt + "\"\n}\n";
  out.creds = "-----BEGIN NATS USER JWT-----\n" + user_jwt +
              "\n------END NATS USER JWT------\n\n"
              "************************* IMPORTANT *************************\n"
              "NKEY Seed printed below can be used to sign and prove identity.\n\n"
              "-----BEGIN USER NKEY SEED-----\n" +
              user.seed + "\n------END USER NKEY SEED------\n";
  return out;
}

}  // namespace ventrel::testing
