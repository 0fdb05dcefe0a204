#include "tests/support/test_certs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace Gateway::Test {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, char const* what) {
  if (!ok) throw std::runtime_error(std::string("TestCerts: ") + what);
}

PKey makeKey() {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
  check(key != nullptr, "keygen");
  return key;
}

void addExt(X509* cert, X509* issuer, int nid, char const* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

char const* const kLoopbackNames = "DNS:localhost,IP:127.0.0.1,IP:::1";

Cert makeCert(EVP_PKEY* key, char const* cn, X509* issuer, EVP_PKEY* issuerKey, long serial,
              bool ca, char const* subjectAltName = kLoopbackNames) {
  Cert cert(X509_new(), &X509_free);
  check(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<unsigned char const*>("Palinor Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>(cn),
                             -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExt(cert.get(), signer, NID_subject_alt_name, subjectAltName);
    addExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "sign");
  return cert;
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Bio openFile(std::string const& path, char const* mode) {
  Bio bio(BIO_new_file(path.c_str(), mode), &BIO_free);
  check(bio != nullptr, "open file");
  return bio;
}

void writeKey(std::string const& path, EVP_PKEY* key, std::string const& pass) {
  Bio bio = openFile(path, "w");
  int ok = pass.empty()
               ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
               : PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), pass.data(),
                                               static_cast<int>(pass.size()), nullptr, nullptr);
  check(ok == 1, "write key");
}

void writeCert(std::string const& path, X509* cert) {
  check(PEM_write_bio_X509(openFile(path, "w").get(), cert) == 1, "write cert");
}

PKey readKey(std::string const& path) {
  PKey key(PEM_read_bio_PrivateKey(openFile(path, "r").get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  check(key != nullptr, "read key");
  return key;
}

Cert readCert(std::string const& path) {
  Cert cert(PEM_read_bio_X509(openFile(path, "r").get(), nullptr, nullptr, nullptr), &X509_free);
  check(cert != nullptr, "read cert");
  return cert;
}

}  // namespace

TestCerts::TestCerts(std::string const& dir, std::string const& keyPassphrase,
                     std::string const& prefix)
    : caCert(dir + "/" + prefix + "ca.pem"),
      caKey(dir + "/" + prefix + "ca-key.pem"),
      serverCert(dir + "/" + prefix + "server.pem"),
      serverKey(dir + "/" + prefix + "server-key.pem") {
  PKey ca = makeKey();
  Cert caC = makeCert(ca.get(), "Palinor Test CA", nullptr, ca.get(), 1, true);
  PKey srv = makeKey();
  Cert srvC = makeCert(srv.get(), "localhost", caC.get(), ca.get(), 2, false);
  writeKey(caKey, ca.get(), "");
  writeCert(caCert, caC.get());
  writeKey(serverKey, srv.get(), keyPassphrase);
  writeCert(serverCert, srvC.get());
}

TestCerts::Issued TestCerts::issueServer(std::string const& stem, std::string const& commonName,
                                         std::string const& subjectAltName) const {
  std::string const dir = caCert.substr(0, caCert.rfind('/') + 1);
  Issued issued{dir + stem + ".pem", dir + stem + "-key.pem"};
  PKey ca = readKey(caKey);
  Cert caC = readCert(caCert);
  PKey key = makeKey();
  static long serial = 100;
  Cert cert = makeCert(key.get(), commonName.c_str(), caC.get(), ca.get(), ++serial, false,
                       subjectAltName.c_str());
  writeKey(issued.key, key.get(), "");
  writeCert(issued.cert, cert.get());
  return issued;
}

}  // namespace Gateway::Test
