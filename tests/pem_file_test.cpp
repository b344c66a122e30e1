// SPDX-License-Identifier: MIT
// The CA file is parsed by the library itself, from the descriptor it checked, in place of
// OpenSSL's X509_STORE_load_locations: for every kind of file the store must come out the same,
// and loading must fail where OpenSSL's fails (libcurl then reads the file with its own text).
#include "pem_file.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "file_version.hpp"
#include "loopback_tls.hpp"
#include "rows.hpp"
#include "scratch_file.hpp"

namespace vorlek {
namespace {

using test::PrintTo;

struct StoreFree {
  void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};
using Store = std::unique_ptr<X509_STORE, StoreFree>;

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// A CRL issued by the self-signed authority, as an authority publishes one.
std::string crlOf(const test::SelfSigned& authority) {
  const Bio certificatePem(BIO_new_mem_buf(authority.pem.data(), -1), BIO_free);
  const Bio keyPem(BIO_new_mem_buf(authority.keyPem.data(), -1), BIO_free);
  const std::unique_ptr<X509, decltype(&X509_free)> issuer(
      PEM_read_bio_X509(certificatePem.get(), nullptr, nullptr, nullptr), X509_free);
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keyPem.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  const std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(), X509_CRL_free);
  const std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> now(X509_gmtime_adj(nullptr, 0),
                                                                  ASN1_TIME_free);
  const Bio out(BIO_new(BIO_s_mem()), BIO_free);
  if (!issuer || !key || !crl || !now || !out || X509_CRL_set_version(crl.get(), 1) != 1 ||
      X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.get())) != 1 ||
      X509_CRL_set1_lastUpdate(crl.get(), now.get()) != 1 ||
      X509_CRL_sign(crl.get(), key.get(), EVP_sha256()) <= 0 ||
      PEM_write_bio_X509_CRL(out.get(), crl.get()) != 1) {
    throw std::runtime_error("CRL");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// What a store holds, in DER, in an order of its own.
std::vector<std::string> contents(X509_STORE* store) {
  std::vector<std::string> held;
  const STACK_OF(X509_OBJECT)* const objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    // Not const: OpenSSL 1.1 takes a CRL only from a mutable object.
    X509_OBJECT* const object = sk_X509_OBJECT_value(objects, i);
    unsigned char* der = nullptr;
    const int size = X509_OBJECT_get_type(object) == X509_LU_X509
                         ? i2d_X509(X509_OBJECT_get0_X509(object), &der)
                         : i2d_X509_CRL(X509_OBJECT_get0_X509_CRL(object), &der);
    held.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
  }
  std::sort(held.begin(), held.end());
  return held;
}

struct Loaded {
  bool ok = false;
  std::vector<std::string> held;
};

Loaded byOpenSsl(const std::string& path) {
  const Store store(X509_STORE_new());
  const bool ok = X509_STORE_load_locations(store.get(), path.c_str(), nullptr) == 1;
  ERR_clear_error();
  return {ok, contents(store.get())};
}

Loaded byTheLibrary(const std::string& path) {
  const Store store(X509_STORE_new());
  const detail::File file(std::fopen(path.c_str(), "r"));
  const bool ok = file && detail::addPemFile(store.get(), file.get());
  ERR_clear_error();
  return {ok, contents(store.get())};
}

struct Pems {
  test::SelfSigned first = test::selfSigned("first");
  test::SelfSigned second = test::selfSigned("second");
  std::string crl = crlOf(first);
};

const Pems& pems() {
  static const Pems made;
  return made;
}

struct PemCase {
  const char* name;
  std::function<std::string(const Pems&)> file;
  bool loads = true;
};

std::string half(const std::string& pem) { return pem.substr(0, pem.size() / 2); }

const PemCase kPemCases[] = {
    {.name = "OneCertificate", .file = [](const Pems& p) { return p.first.pem; }},
    {.name = "TwoCertificatesAndACrl",
     .file = [](const Pems& p) { return p.first.pem + p.crl + p.second.pem; }},
    {.name = "CrlAlone", .file = [](const Pems& p) { return p.crl; }},
    {.name = "TheSameCertificateTwice",
     .file = [](const Pems& p) { return p.first.pem + p.first.pem; }},
    {.name = "CommentsAndAKeyBetween",
     .file =
         [](const Pems& p) {
           return "# a bundle's comment\n" + p.first.pem + p.first.keyPem + "text\n" + p.second.pem;
         }},
    {.name = "KeyAlone", .file = [](const Pems& p) { return p.first.keyPem; }, .loads = false},
    {.name = "Empty", .file = [](const Pems&) { return std::string(); }, .loads = false},
    {.name = "NotPem", .file = [](const Pems&) { return std::string(600, 'x'); }, .loads = false},
    {.name = "SecondCertificateCutShort",
     .file = [](const Pems& p) { return p.first.pem + half(p.second.pem); },
     .loads = false},
};

class PemFileTest : public ::testing::TestWithParam<PemCase> {};

TEST_P(PemFileTest, StoreAsOpenSslLoadsIt) {
  const test::ScratchFile file(GetParam().file(pems()));
  const Loaded expected = byOpenSsl(file.path());
  ASSERT_EQ(expected.ok, GetParam().loads) << "OpenSSL's own loader";
  const Loaded loaded = byTheLibrary(file.path());
  EXPECT_EQ(loaded.ok, expected.ok);
  if (expected.ok) {
    EXPECT_FALSE(loaded.held.empty());
    EXPECT_EQ(loaded.held, expected.held);
  }
}

INSTANTIATE_TEST_SUITE_P(Trust, PemFileTest, ::testing::ValuesIn(kPemCases), test::rowName);

}  // namespace
}  // namespace vorlek
