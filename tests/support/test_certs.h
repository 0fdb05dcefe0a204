#pragma once
// Certificates for TLS tests, made with OpenSSL in a directory of the test's choice.
//
//   Gateway::Test::TempDir dir;
//   Gateway::Test::TestCerts certs(dir.path());            // CA + server cert for loopback
//   cfg.ssl.key = certs.serverKey; cfg.ssl.cert = certs.serverCert;
//   // a client that checks the server: ctx.load_verify_file(certs.caCert)
//
//   Gateway::Test::TestCerts locked(dir.path(), "secret", "enc-");  // server key encrypted
//                                                                    // with "secret", files
//                                                                    // named enc-*.pem
//
//   auto other = certs.issueServer("other", "other.example", "DNS:other.example");
//   // other.cert / other.key: a proper server certificate from the same CA for another name
//
// The server certificate is signed by the CA and valid for DNS "localhost", IP 127.0.0.1
// and IP ::1, for one day back and 30 days ahead. Keys are EC P-256 in PEM (PKCS#8).
#include <string>

namespace Gateway::Test {

class TestCerts {
 public:
  explicit TestCerts(std::string const& dir, std::string const& keyPassphrase = "",
                     std::string const& prefix = "");

  std::string caCert;      // PEM file of the CA certificate
  std::string caKey;       // PEM file of the CA key
  std::string serverCert;  // PEM file of the server certificate
  std::string serverKey;   // PEM file of the server key (encrypted when a passphrase was given)

  struct Issued {
    std::string cert;  // PEM file of the certificate
    std::string key;   // PEM file of its key (not encrypted)
  };
  // A further server certificate (serverAuth, digitalSignature/keyEncipherment) signed by this
  // CA for the given subjectAltName (OpenSSL's syntax, e.g. "DNS:a.example,IP:10.0.0.1"),
  // written as <stem>.pem and <stem>-key.pem beside the CA.
  Issued issueServer(std::string const& stem, std::string const& commonName,
                     std::string const& subjectAltName) const;
};

}  // namespace Gateway::Test
