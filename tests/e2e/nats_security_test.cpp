/*
 * Runs a host against a nats-server that demands a password and a client certificate, and checks
 * both that it serves and that it fails to start with a clear message. SecuredNats puts
 * certificates and login files into a temporary directory, starts the server with them and builds
 * the matching host arguments. The first test changes the accepted password under a running host
 * and follows /readyz down and up again. The second runs the host to its exit and judges status
 * and stderr. Both search the host's output for the password, which must not appear there.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/certificates.hpp"
#include "support/host_server.hpp"
#include "support/nats_server.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ventrel::testing::HostServer;
using ventrel::testing::http_request;
using ventrel::testing::NatsServer;

// Goes into both the server's configuration and the login file. The tests search the host's output
// for it, so it has to be a text that would not turn up there by chance.
constexpr std::string_view kPassword = "n0t-in-any-log";

std::string example_questions() {
  return (ventrel::testing::source_dir() / "examples" / "site" / "questions").string();
}

// A nats-server that wants a password and a client certificate over TLS, and the files a
// host needs to reach it.
struct SecuredNats {
  // The initialisers depend on the order in which the members are declared. The comma expression
  // creates the directory before make_certificates is given it, and config() reads certs, so it
  // may run only once certs is built.
  SecuredNats()
      : dir(fs::temp_directory_path() / ventrel::testing::unique_name("ventrel-host-natsec")),
        certs((fs::create_directories(dir), ventrel::testing::make_certificates(dir))),
        server(NatsServer::Config{config(kPassword)}) {
    std::ofstream(dir / "login") << "host:" << kPassword << "\n";
    std::ofstream(dir / "wrong-login") << "host:guessed-wrong\n";
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~SecuredNats() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // With verify: true nats-server also demands a client certificate, checked against ca_file. The
  // password is a parameter so that a test can change it while the TLS part stays the same; it is
  // pasted between quotes unescaped, so it must contain no quote or backslash.
  [[nodiscard]] std::string config(std::string_view password) const {
    return "authorization {\n  users: [ {user: \"host\", password: \"" + std::string(password) +
           "\"} ]\n}\ntls {\n  cert_file: \"" + certs.server_cert.string() + "\"\n  key_file: \"" +
           certs.server_key.string() + "\"\n  ca_file: \"" + certs.ca.string() +
           "\"\n  verify: true\n  timeout: 5\n}\n";
  }

  // `login` names a file inside dir, it is not the password itself. Login and CA are separate
  // parameters so that a test can spoil one and leave the other right.
  [[nodiscard]] std::vector<std::string> host_args(const std::string& login,
                                                   const fs::path& ca) const {
    return {"--path",
            example_questions(),
            "--nats",
            "nats://127.0.0.1:" + std::to_string(server.port()),
            "--nats-user-password-file",
            (dir / login).string(),
            "--nats-tls-ca",
            ca.string(),
            "--nats-tls-cert",
            certs.client_cert.string(),
            "--nats-tls-key",
            certs.client_key.string()};
  }

  fs::path dir;
  ventrel::testing::Certificates certs;
  NatsServer server;
};

// Polls /readyz until its status is `status`; its last answer.
ventrel::testing::HttpResponse ready_when(const HostServer& host, int status) {
  ventrel::testing::HttpResponse answer;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Asks at least once. Running out of time is not reported here: the caller gets the last answer
  // whatever its status, and its own expectation fails on it.
  do {
    answer = http_request(host.port(), "GET", "/readyz");
    if (answer.status == status) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return answer;
}

TEST(HostNats, ServesThroughAServerThatWantsAPasswordAndAClientCertificate) {
  SecuredNats nats;
  HostServer host(nats.host_args("login", nats.certs.ca));
  EXPECT_EQ(ready_when(host, 200).body, "ready");
  const auto submitted = http_request(
      host.port(), "POST", "/api/submit_answer",
      "question_id=%2Fabout&alternative=Leave+feedback&responses_json=%7B%22note%22%3A%22hi%22%7D");
  EXPECT_EQ(submitted.status, 200) << submitted.body;

  // Once the server stops taking the password, the host is no longer ready...
  nats.server.reconfigure(nats.config("changed-meanwhile"));
  const auto lost = ready_when(host, 503);
  EXPECT_EQ(lost.status, 503);
  EXPECT_NE(lost.body.find("not connected to NATS"), std::string::npos) << lost.body;
  EXPECT_TRUE(host.wait_for_log("Authorization Violation")) << host.log();
  // ...and ready again, storing answers, once it does. (After a reload that changed its
  // users nats-server 2.9.10 answers no JetStream request until restarted, which readiness
  // rightly reports, so the password comes back with a restart.)
  nats.server.restart(nats.config(kPassword));
  EXPECT_EQ(ready_when(host, 200).body, "ready") << host.log();
  const auto again = http_request(
      host.port(), "POST", "/api/submit_answer",
      "question_id=%2Fabout&alternative=Leave+feedback&responses_json=%7B%22note%22%3A%22hi%22%7D");
  EXPECT_EQ(again.status, 200) << again.body;
  // Checked last, so that the log searched includes the refused login and the reconnect.
  EXPECT_EQ(host.log().find(kPassword), std::string::npos) << host.log();
}

TEST(HostNats, WrongCredentialsOrAnUntrustedServerFailTheStartWithAClearMessage) {
  SecuredNats nats;
  // `status` is the expected exit code: 1 where setting up the connection fails, 2 where the
  // options contradict each other before any connection matters.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const auto with = [](std::vector<std::string> args, std::vector<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const Case cases[] = {
      {"wrong password", nats.host_args("wrong-login", nats.certs.ca), 1,
       "Authorization Violation"},
      {"untrusted server", nats.host_args("login", nats.certs.other_ca), 1,
       "unable to get local issuer certificate"},
      {"no password file", nats.host_args("missing", nats.certs.ca), 1,
       "cannot set up the NATS connection"},
      {"certificate without its key",
       {"--path", example_questions(), "--nats-tls-cert", nats.certs.client_cert.string()},
       2,
       "--nats-tls-cert and --nats-tls-key go together"},
  };
  for (const auto& c : cases) {
    // Port 0 lets the system choose a free port, so a case cannot collide with something already
    // listening.
    auto argv = with(c.args, {"--listen", "127.0.0.1:0", "--nats-start-wait-ms", "1000"});
    argv.insert(argv.begin(), ventrel::testing::host_path().string());
    const auto run = ventrel::testing::run(argv);
    EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << "\n" << run.err;
    EXPECT_EQ(run.err.find(kPassword), std::string::npos) << c.name << "\n" << run.err;
    // In the first case the password in use is the wrong one, so the search for kPassword alone
    // would not notice it being printed.
    EXPECT_EQ(run.err.find("guessed-wrong"), std::string::npos) << c.name << "\n" << run.err;
  }
}

}  // namespace
