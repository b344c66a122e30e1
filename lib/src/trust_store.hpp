// SPDX-License-Identifier: MIT
// The process-wide cache of parsed trust stores: parsing a system-sized CA file costs far more than
// the TLS handshake it serves, so every transfer of the process shares one parse per file version.
#pragma once

#include <curl/curl.h>

#include <memory>

#include "batch_trust.hpp"

namespace vorlek::detail {

// A parsed CA file (and directory), never changed once published.
struct TrustStore;

// The store to verify a new connection of `easy` against, for the CA file `caFile` (empty:
// libcurl's own default file and directory, read from `easy`), or nothing when libcurl must load
// the file itself as it would without a cache: a TLS library other than the OpenSSL vorlek was
// built with, a file that is missing, unreadable, not PEM or changed in the last seconds, or not
// the version `caFile` saw.
std::shared_ptr<const TrustStore> cachedTrust(CURL* easy, CaFileLook& caFile);

// libcurl's CURLOPT_SSL_CTX_FUNCTION: makes the new TLS context verify against the TrustStore
// given as CURLOPT_SSL_CTX_DATA, leaving libcurl's own (empty) store and its flags aside; a
// context into which libcurl loaded certificates of its own (an HTTPS proxy's) is left alone.
// libcurl 7.88 loads them only after this call, so a request that may go through an HTTPS proxy
// is given no cached store at all.
CURLcode useTrust(CURL* easy, void* sslContext, void* store);

}  // namespace vorlek::detail
