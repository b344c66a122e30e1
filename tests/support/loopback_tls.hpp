// SPDX-License-Identifier: MIT
// The TLS side of the loopback server: a key and a self-signed certificate made for the run.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace vorlek::test {

struct SslContextFree {
  void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};
using SslContext = std::unique_ptr<SSL_CTX, SslContextFree>;

struct SslFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
using Ssl = std::unique_ptr<SSL, SslFree>;

// A server context with a fresh P-256 key and a self-signed certificate naming `commonName` (and
// no alternative names); its PEM text, for a client to trust it, and the key's, for a server of
// another process.
struct SelfSigned {
  SslContext context;
  std::string pem;
  std::string keyPem;
};
SelfSigned selfSigned(const std::string& commonName = "127.0.0.1");

}  // namespace vorlek::test
