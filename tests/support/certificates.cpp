/*
 * Builds a small TLS test setup by running the openssl command in the given directory: two
 * self-signed CAs, then a server and a client certificate signed by the first. The steps pass
 * files to each other by name, so the CA must exist before anything is signed with it.
 */
#include "support/certificates.hpp"

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace ventrel::testing {

namespace {

void openssl(const std::filesystem::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/openssl");
  const auto done = run(args, dir);
  // args[0] is now the program path, so args[1] is the subcommand, as in "openssl req failed".
  if (done.status != 0) throw std::runtime_error("openssl " + args[1] + " failed: " + done.err);
}

void new_ca(const std::filesystem::path& dir, const std::string& name) {
  openssl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj",
                "/CN=ventrel test " + name});
}

void new_signed(const std::filesystem::path& dir, const std::string& name,
                const std::string& extensions) {
  // The temporary stream closes at the end of this statement, so the text is written out before
  // openssl reads it.
  std::ofstream(dir / (name + ".ext")) << extensions << "\n";
  openssl(dir, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name});
  // Serials 1 and 2 keep the two certificates of one CA apart.
  openssl(dir, {"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-set_serial", name == "server" ? "1" : "2", "-days", "2", "-extfile",
                name + ".ext", "-out", name + ".pem"});
}

}  // namespace

Certificates make_certificates(const std::filesystem::path& dir) {
  new_ca(dir, "ca");
  new_ca(dir, "other_ca");
  new_signed(dir, "server",
             "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth");
  new_signed(dir, "client", "extendedKeyUsage=clientAuth");
  return Certificates{dir / "ca.pem",     dir / "server.pem", dir / "server.key",
                      dir / "client.pem", dir / "client.key", dir / "other_ca.pem"};
}

}  // namespace ventrel::testing
