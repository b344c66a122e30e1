// SPDX-License-Identifier: MIT
// The certificates and CRLs of a PEM file, added to a trust store as OpenSSL's
// X509_STORE_load_locations adds those of its file, but read from a file already open.
#pragma once

#include <openssl/x509_vfy.h>

#include <cstdio>

namespace vorlek::detail {

// Adds every certificate and CRL of `file` to `store`; false when it holds none, is not PEM or
// one could not be added, leaving OpenSSL's reasons on the thread's error queue.
bool addPemFile(X509_STORE* store, std::FILE* file);

}  // namespace vorlek::detail
