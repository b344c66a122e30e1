// SPDX-License-Identifier: MIT
#include "pem_file.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace vorlek::detail {
namespace {

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};

struct InfosFree {
  void operator()(STACK_OF(X509_INFO) * infos) const noexcept {
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
};

}  // namespace

bool addPemFile(X509_STORE* store, std::FILE* file) {
  const std::unique_ptr<BIO, BioFree> in(BIO_new_fp(file, BIO_NOCLOSE));
  if (!in) return false;
  // An empty passphrase, as OpenSSL's own loader gives: an encrypted key in the file must not
  // prompt on the terminal.
  char noPassphrase[] = "";
  const std::unique_ptr<STACK_OF(X509_INFO), InfosFree> infos(
      PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, noPassphrase));
  if (!infos) return false;
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    const X509_INFO* const info = sk_X509_INFO_value(infos.get(), i);
    if (info->x509 != nullptr) {
      if (X509_STORE_add_cert(store, info->x509) != 1) return false;
      ++added;
    }
    if (info->crl != nullptr) {
      if (X509_STORE_add_crl(store, info->crl) != 1) return false;
      ++added;
    }
  }
  return added > 0;
}

}  // namespace vorlek::detail
