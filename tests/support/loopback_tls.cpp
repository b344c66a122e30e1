// SPDX-License-Identifier: MIT
#include "loopback_tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace vorlek::test {
namespace {

// Makes a throwaway TLS identity in memory: newKey() generates an elliptic-curve key, selfSigned()
// builds a certificate around it, signs it with the same key and loads both into a server context,
// and the pemOf() overloads turn them into text. The OpenSSL objects sit in unique_ptrs with these
// deleters, so a failed check(), which throws, frees what was made so far.
struct KeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct KeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const noexcept { EVP_PKEY_CTX_free(context); }
};
struct CertificateFree {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("loopback TLS: ") + what);
}

std::unique_ptr<EVP_PKEY, KeyFree> newKey() {
  const std::unique_ptr<EVP_PKEY_CTX, KeyContextFree> context(
      EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  EVP_PKEY* key = nullptr;
  check(context && EVP_PKEY_keygen_init(context.get()) == 1 &&
            EVP_PKEY_CTX_set_ec_paramgen_curve_nid(context.get(), NID_X9_62_prime256v1) == 1 &&
            EVP_PKEY_keygen(context.get(), &key) == 1,
        "key");
  return std::unique_ptr<EVP_PKEY, KeyFree>(key);
}

std::string pemOf(X509* certificate) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> memory(BIO_new(BIO_s_mem()), BIO_free);
  check(memory && PEM_write_bio_X509(memory.get(), certificate) == 1, "PEM");
  char* data = nullptr;
  // The BIO owns these bytes and they have no terminating NUL, so they are copied by size before
  // it is freed.
  const long size = BIO_get_mem_data(memory.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pemOf(EVP_PKEY* key) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> memory(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher and no passphrase: the key's text is unencrypted.
  check(memory &&
            PEM_write_bio_PrivateKey(memory.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(memory.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

SelfSigned selfSigned(const std::string& commonName) {
  const auto key = newKey();
  const std::unique_ptr<X509, CertificateFree> certificate(X509_new());
  check(certificate != nullptr, "certificate");
  // Points into the certificate, which keeps ownership; entries added to it change the subject
  // directly.
  X509_NAME* const name = X509_get_subject_name(certificate.get());
  const auto* const host = reinterpret_cast<const unsigned char*>(commonName.c_str());
  // Version 2 means X.509 v3, as the field counts from zero. Validity runs from 60 s ago, which
  // allows for a slightly slow clock, to 3600 s ahead. The issuer is copied from the finished
  // subject, and signing comes last because the signature covers all the other fields; it returns
  // the signature's size, hence > 0.
  check(X509_set_version(certificate.get(), 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600) != nullptr &&
            X509_set_pubkey(certificate.get(), key.get()) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, host,
                                       static_cast<int>(commonName.size()), -1, 0) == 1 &&
            X509_set_issuer_name(certificate.get(), name) == 1 &&
            X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0,
        "self-signed certificate");
  SslContext context(SSL_CTX_new(TLS_server_method()));
  // The context takes its own references, so the local owners can free theirs on return.
  check(context && SSL_CTX_use_certificate(context.get(), certificate.get()) == 1 &&
            SSL_CTX_use_PrivateKey(context.get(), key.get()) == 1,
        "context");
  return {std::move(context), pemOf(certificate.get()), pemOf(key.get())};
}

}  // namespace vorlek::test
