/*
 * Login and TLS settings are checked from the files that hold them up to real connections. Each
 * test writes its files into a temporary directory where it needs them, and the connection tests
 * start a server of their own with a matching configuration. Key derivation and file checks run
 * without a server, while the login tests try both files that must be accepted and files that must
 * be refused. Failure texts are examined too, since they must name the file or the reason without
 * repeating a secret.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/certificates.hpp"
#include "support/nats_server.hpp"
#include "support/nkeys.hpp"
#include "ventrel/nats/client.hpp"
#include "ventrel/nats/nkey.hpp"
#include "ventrel/nats/stream.hpp"

namespace {

namespace fs = std::filesystem;
using ventrel::nats::SecurityFiles;
using ventrel::testing::NatsServer;

// A directory of the test's own, removed at the end.
struct TempDir {
  TempDir() : path(fs::temp_directory_path() / ventrel::testing::unique_name("ventrel-natsec")) {
    fs::create_directories(path);
  }
  // The overload taking an error code is used so that a failed removal cannot throw out of the
  // destructor.
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  // Writes the text and returns the full path. Binary mode keeps "\r\n" and a missing last newline
  // exactly as given, and the temporary stream is closed at the end of its statement, so the file
  // is complete before its path is handed out.
  [[nodiscard]] std::string file(const std::string& name, const std::string& text) const {
    std::ofstream(path / name, std::ios::binary) << text;
    return (path / name).string();
  }
  fs::path path;
};

// Connects to the server's port on the local machine with the given files. The scheme can be
// changed so that the same files can be tried with a "tls" address.
ventrel::Result<ventrel::nats::Client> connect(const NatsServer& server, const SecurityFiles& files,
                                               const std::string& scheme = "nats") {
  ventrel::nats::ConnectOptions options;
  options.security = files;
  return ventrel::nats::connect(scheme + "://127.0.0.1:" + std::to_string(server.port()), options);
}

// A login that signs the server's nonce (an nkey, a .creds file) is refused now and then by
// nats-server 2.9.10 with "Signature missing" in its debug log although the same files log in
// at once on the next try (about one connection in a hundred here; the host retries within its
// start wait). Logins that must succeed are therefore given a few tries; one that keeps being
// refused is still a failure.
ventrel::Result<ventrel::nats::Client> connect_signing(const NatsServer& server,
                                                       const SecurityFiles& files) {
  auto client = connect(server, files);
  // One attempt has already been made, so tries starts at 1 and there are at most five in all.
  // Only an authorization refusal is tried again; any other error is returned straight away.
  for (int tries = 1; tries < 5 && !client &&
                      client.error().message.find("Authorization Violation") != std::string::npos;
       ++tries)
    client = connect(server, files);
  return client;
}

TEST(NatsSecurity, UserSeedsGiveThePublicKeyTheServerKnows) {
  // Several fresh keys are tried, so the derivation does not pass on the strength of one lucky
  // seed. The public key made along with the seed is the reference.
  for (int i = 0; i < 20; ++i) {
    const auto key = ventrel::testing::new_nkey(ventrel::testing::NkeyKind::User);
    const auto derived = ventrel::nats::user_public_key(key.seed);
    EXPECT_TRUE(derived) << key.seed << ": " << derived.error().message;
    if (derived) {
      EXPECT_EQ(*derived, key.public_key) << key.seed;
    }
  }
  const auto account = ventrel::testing::new_nkey(ventrel::testing::NkeyKind::Account);
  auto altered = ventrel::testing::new_nkey(ventrel::testing::NkeyKind::User).seed;
  // The replacement always differs from the character that was there: an A becomes a B, anything
  // else becomes an A. The seed keeps its length and its SU beginning, so only the built-in check
  // can reveal the change.
  altered[10] = altered[10] == 'A' ? 'B' : 'A';
  // The account seed is well formed but of the wrong kind, and the altered one is of the right
  // kind but damaged; each has its own message. "SUshort" shows that the right beginning is not
  // enough.
  const std::pair<std::string, std::string> refused[] = {
      {account.seed, "not a user's nkey seed (one that starts with SU)"},
      {altered, "not an nkey seed: its check does not match"},
      {"SUshort", "not an nkey seed"},
      {"", "not an nkey seed"},
  };
  for (const auto& [seed, message] : refused) {
    const auto derived = ventrel::nats::user_public_key(seed);
    EXPECT_FALSE(derived) << seed;
    if (!derived) {
      EXPECT_EQ(derived.error().message, message) << seed;
    }
  }
}

TEST(NatsSecurity, BadFilesAreReportedBeforeConnectingAndNeverQuoted) {
  TempDir dir;
  const auto user = ventrel::testing::new_nkey(ventrel::testing::NkeyKind::User);
  const auto account = ventrel::testing::new_nkey(ventrel::testing::NkeyKind::Account);
  const auto missing = (dir.path / "missing").string();
  struct Case {
    SecurityFiles files;
    std::string message;  // empty: accepted
  };
  // The rejected files contain recognisable text such as "secretpassword". Since the messages
  // below are compared whole, a message quoting the file's content would not match.
  const auto no_colon = dir.file("no-colon", "hostsecretpassword\n");
  const auto empty_password = dir.file("empty-password", "host:\n");
  const auto three_lines = dir.file("three-lines", "host\nsecretpassword\nmore\n");
  const auto no_seed = dir.file("no-seed", "secretpassword\n");
  const auto account_seed = dir.file("account-seed", account.seed + "\n");
  const auto not_creds = dir.file("not-creds", "secretpassword\n");
  const auto not_pem = dir.file("not-pem", "secretpassword\n");
  // The accepted files cover the different layouts: user and password on one line or on two, with
  // Windows line ends as well, and a seed alone or between BEGIN and END lines. The others are
  // unreadable or malformed files, more than one kind of login at once, and a certificate without
  // its key.
  const Case cases[] = {
      {{.user_password = dir.file("one-line", "host:secret:with:colons\n")}, ""},
      {{.user_password = dir.file("two-lines", "host\r\nsecret password\r\n")}, ""},
      {{.nkey_seed = dir.file("bare-seed", user.seed + "\n")}, ""},
      {{.nkey_seed = dir.file("creds-style", "-----BEGIN USER NKEY SEED-----\n" + user.seed +
                                                 "\n------END USER NKEY SEED------\n")},
       ""},
      {{.user_password = missing}, "cannot read " + missing},
      {{.user_password = no_colon},
       no_colon + ": expected user:password, or the user and the password on two lines"},
      {{.user_password = empty_password},
       empty_password + ": expected user:password, or the user and the password on two lines"},
      {{.user_password = three_lines},
       three_lines + ": expected user:password, or the user and the password on two lines"},
      {{.nkey_seed = no_seed}, no_seed + " holds no user nkey seed (a line starting with SU)"},
      {{.nkey_seed = account_seed},
       account_seed + " holds no user nkey seed (a line starting with SU)"},
      {{.creds = not_creds}, not_creds + " holds no user JWT (-----BEGIN NATS USER JWT-----)"},
      {{.creds = missing}, "cannot read " + missing},
      {{.creds = not_creds, .user_password = no_colon},
       "give one of a .creds file, an nkey seed and a user/password file"},
      {{.tls_cert = not_pem}, "a client certificate needs both its certificate and its key file"},
  };
  for (const auto& c : cases) {
    const auto checked = ventrel::nats::check_security(c.files);
    // The paths are joined only to identify the case in a failure's output.
    const auto name = c.files.creds + c.files.nkey_seed + c.files.user_password + c.files.tls_ca +
                      c.files.tls_cert;
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << name << ": " << checked.error().message;
      continue;
    }
    EXPECT_FALSE(checked) << name;
    if (checked) continue;
    EXPECT_EQ(checked.error().message, c.message) << name;
  }
  // The TLS files are loaded as well; the message names them and quotes nothing of them.
  const auto ca = ventrel::nats::check_security({.tls_ca = not_pem});
  ASSERT_FALSE(ca);
  // Only the beginning of the message is fixed, up to the file's path, because what follows is
  // detail about why loading failed.
  EXPECT_TRUE(ca.error().message.starts_with("loading the certificate authorities in " + not_pem))
      << ca.error().message;
  EXPECT_EQ(ca.error().message.find("secretpassword"), std::string::npos);
}

TEST(NatsSecurity, UsersLogInWithAPasswordOrAnNkey) {
  TempDir dir;
  const auto user = ventrel::testing::new_nkey(ventrel::testing::NkeyKind::User);
  const auto stranger = ventrel::testing::new_nkey(ventrel::testing::NkeyKind::User);
  // The server knows one user by password and one by public key. The password contains a space and
  // a colon, so the file formats have to carry both through unchanged.
  const NatsServer server(NatsServer::Config{
      "authorization {\n  users: [\n    {user: \"host\", password: \"s3cret pw:1\"}\n"
      "    {nkey: \"" +
      user.public_key + "\"}\n  ]\n}\n"});
  struct Case {
    std::string name;
    SecurityFiles files;
    bool connects;
  };
  // On one line only the first colon separates: "host:s3cret pw:1" is the user "host" with the
  // password "s3cret pw:1". The two-line file has no newline at its end, which must not matter.
  const Case cases[] = {
      {"password on one line", {.user_password = dir.file("a", "host:s3cret pw:1\n")}, true},
      {"password on two lines", {.user_password = dir.file("b", "host\ns3cret pw:1")}, true},
      {"nkey seed", {.nkey_seed = dir.file("c", user.seed + "\n")}, true},
      {"no credentials", {}, false},
      {"wrong password", {.user_password = dir.file("d", "host:wrong-guess\n")}, false},
      {"unknown user", {.user_password = dir.file("e", "intruder:s3cret pw:1\n")}, false},
      {"unknown nkey", {.nkey_seed = dir.file("f", stranger.seed + "\n")}, false},
  };
  for (const auto& c : cases) {
    // Only logins that must succeed get repeated tries. A login that must be refused gets a single
    // one, so a wrong acceptance cannot be hidden by trying again.
    const auto client = c.connects ? connect_signing(server, c.files) : connect(server, c.files);
    EXPECT_EQ(client.has_value(), c.connects)
        << c.name << ": " << (client ? "" : client.error().message) << "\n"
        << server.log();
    if (client || c.connects) continue;
    EXPECT_NE(client.error().message.find("Authorization Violation"), std::string::npos)
        << c.name << ": " << client.error().message;
    // The password that was tried must not come back in the error text.
    EXPECT_EQ(client.error().message.find("wrong-guess"), std::string::npos) << c.name;
  }
}

TEST(NatsSecurity, CredsFilesLogInToAnOperatorsAccountWithJetStream) {
  TempDir dir;
  const auto setup = ventrel::testing::operator_setup(dir.path.string());
  // The server's configuration and the creds file come from the same setup, so the server accepts
  // the user that the file describes.
  const NatsServer server(NatsServer::Config{setup.server_config});
  const auto creds = dir.file("host.creds", setup.creds);
  const auto client = connect_signing(server, {.creds = creds});
  ASSERT_TRUE(client) << client.error().message << "\n" << server.log();
  // Creating a stream shows more than the login does: the account behind the creds file can also
  // use JetStream.
  const auto stream = ventrel::nats::ensure_stream(*client, "EVENTS", "events.>");
  EXPECT_TRUE(stream) << stream.error().message;
  // The same server refuses a connection without credentials, so the success above is due to the
  // creds file.
  const auto anonymous = connect(server, {});
  ASSERT_FALSE(anonymous);
  EXPECT_NE(anonymous.error().message.find("Authorization Violation"), std::string::npos)
      << anonymous.error().message;
}

TEST(NatsSecurity, TlsTrustsOnlyTheGivenAuthorityAndShowsTheClientsCertificate) {
  // The directory is declared before the server and is therefore destroyed after it, so the
  // certificate files outlast the server that was started with them.
  TempDir dir;
  const auto certs = ventrel::testing::make_certificates(dir.path);
  // With verify set, the server asks clients for a certificate and checks it against the given
  // authority, so trust is tested in both directions.
  const NatsServer server(NatsServer::Config{"tls {\n  cert_file: \"" + certs.server_cert.string() +
                                             "\"\n  key_file: \"" + certs.server_key.string() +
                                             "\"\n  ca_file: \"" + certs.ca.string() +
                                             "\"\n  verify: true\n  timeout: 5\n}\n"});
  const SecurityFiles full{.tls_ca = certs.ca.string(),
                           .tls_cert = certs.client_cert.string(),
                           .tls_key = certs.client_key.string()};
  const auto client = connect(server, full);
  ASSERT_TRUE(client) << client.error().message << "\n" << server.log();
  EXPECT_TRUE(ventrel::nats::ensure_stream(*client, "EVENTS", "events.>"));
  EXPECT_TRUE(connect(server, full, "tls"));

  struct Case {
    std::string name;
    SecurityFiles files;
    std::string says;  // in the failure's message
  };
  // The first case offers a valid client certificate but trusts another authority, so it is the
  // client that rejects the server. In the second the client trusts the server but shows no
  // certificate, and in the third it does not use TLS at all.
  const Case cases[] = {
      {"untrusted authority",
       {.tls_ca = certs.other_ca.string(),
        .tls_cert = certs.client_cert.string(),
        .tls_key = certs.client_key.string()},
       "unable to get local issuer certificate"},
      {"no client certificate", {.tls_ca = certs.ca.string()}, ""},
      {"no TLS", {}, ""},
  };
  for (const auto& c : cases) {
    const auto refused = connect(server, c.files);
    EXPECT_FALSE(refused) << c.name;
    if (refused) continue;
    EXPECT_NE(refused.error().message.find(c.says), std::string::npos)
        << c.name << ": " << refused.error().message;
  }
}

TEST(NatsSecurity, AddressesInLogLinesLoseTheirUserinfo) {
  // What stands before the @ is dropped for each address in a comma-separated list, be it user and
  // password or a lone token, and percent-escapes in it do not matter. The scheme, host, port and
  // a trailing slash stay, and an address without userinfo is unchanged, with or without a scheme.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://host:pw@n1:4222,nats://token@n2:4222", "nats://n1:4222,nats://n2:4222"},
      {"tls://u:p%40ss@n1:4222/", "tls://n1:4222/"},
      {"n1:4222", "n1:4222"},
  };
  for (const auto& [url, logged] : cases)
    EXPECT_EQ(ventrel::nats::without_userinfo(url), logged) << url;
}

}  // namespace
