// SPDX-License-Identifier: MIT
// The TLS side of the loopback server: a key and a self-signed certificate made for the run.
#pragma once

#include <openssl/ssl.h>

#include <memory>

namespace vorlek::test {

struct SslContextFree {
  void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};
using SslContext = std::unique_ptr<SSL_CTX, SslContextFree>;

struct SslFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
using Ssl = std::unique_ptr<SSL, SslFree>;

// A server context for "127.0.0.1" with a fresh P-256 key; clients must not verify it.
SslContext selfSignedServerContext();

}  // namespace vorlek::test
