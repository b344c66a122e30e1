// SPDX-License-Identifier: MIT
#include "trust_store.hpp"

#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "file_version.hpp"
#include "pem_file.hpp"

namespace vorlek::detail {
namespace {

struct StoreFree {
  void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};

}  // namespace

struct TrustStore {
  std::unique_ptr<X509_STORE, StoreFree> store;
};

namespace {

struct Versions {
  Version file;
  Version directory;
  bool operator==(const Versions& other) const {
    return file == other.file && directory == other.directory;
  }
};

// Where libcurl would load trust from; either may be null.
struct Locations {
  const char* file = nullptr;
  const char* directory = nullptr;
};

// Each location as one stat() saw it; no path at all is settled, with no version.
struct Looks {
  PathLook file;
  PathLook directory;
};

PathLook lookAtAny(const char* path) {
  return path != nullptr ? lookAt(path) : PathLook{true, true, true, {}};
}

// The batch's one look at its own CA file, shared with its refusal check; libcurl's default file
// and directory are looked at here.
Looks looksAt(CaFileLook& caFile, const Locations& where) {
  if (!caFile.path().empty()) return {caFile.look(), lookAtAny(nullptr)};
  return {lookAtAny(where.file), lookAtAny(where.directory)};
}

// A store is parsed only from a regular file that has settled, and a directory that has.
bool cacheable(const Looks& looks) {
  return looks.file.settled && looks.file.regular && looks.directory.settled;
}

// The OpenSSL that libcurl runs on must be the one whose SSL_CTX vorlek was compiled for; any other
// TLS library, or a libcurl built with several, gets no cache.
bool libcurlUsesOurOpenSsl() {
  const curl_version_info_data* const info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || info->ssl_version == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    return false;
  }
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  constexpr std::string_view kOurs = "OpenSSL/3.";
#else
  constexpr std::string_view kOurs = "OpenSSL/1.1.";
#endif
  const std::string_view text = info->ssl_version;
  return text.substr(0, kOurs.size()) == kOurs &&
         text.find_first_of(" ()") == std::string_view::npos;
}

#if CURL_AT_LEAST_VERSION(7, 84, 0)
// What libcurl loads when it is given no CA file: its built-in file and directory.
bool defaultLocations(CURL* easy, Locations& where) {
  char* defaultFile = nullptr;
  char* defaultDirectory = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &defaultFile) != CURLE_OK ||
      curl_easy_getinfo(easy, CURLINFO_CAPATH, &defaultDirectory) != CURLE_OK) {
    return false;
  }
  where = {defaultFile, defaultDirectory};
  return true;
}
#endif

// Parses the file only while it is the version looked at, so that the store is known to be that
// version's: one replaced or changed since, or while it was parsed, is not kept.
bool addFile(X509_STORE* store, const char* path, const Version& version) {
  if (path == nullptr) return true;
  const File file = openVersion(path, version);
  return file && addPemFile(store, file.get()) && isStill(file.get(), version);
}

// Loads what libcurl would load into the store of each new TLS context, with the flags it sets on
// that store; nothing when loading fails, so that libcurl fails with its own code and text.
std::shared_ptr<const TrustStore> load(const Locations& where, const Version& fileVersion) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  const bool loaded =
      store != nullptr && addFile(store.get(), where.file, fileVersion) &&
      (where.directory == nullptr ||
       X509_STORE_load_locations(store.get(), nullptr, where.directory) == 1) &&
      X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
  // The reasons would be taken for those of this thread's next TLS failure.
  ERR_clear_error();
  if (!loaded) return nullptr;
  return std::make_shared<const TrustStore>(TrustStore{std::move(store)});
}

using Key = std::pair<std::string, std::string>;  // file and directory, "" for none

class Cache {
 public:
  // OpenSSL frees its own state at exit after everything registered before it; this cache,
  // registered after, goes first, so its stores are freed while OpenSSL still can.
  Cache() { OPENSSL_init_ssl(0, nullptr); }

  std::shared_ptr<const TrustStore> find(const Key& key, const Versions& versions) {
    const std::lock_guard<std::mutex> guard(lock);
    const auto found = entries.find(key);
    if (found == entries.end()) return nullptr;
    const Entry& entry = found->second;
    return entry.versions == versions ? entry.store : nullptr;
  }

  void publish(Key key, const Versions& versions, std::shared_ptr<const TrustStore> store) {
    const std::lock_guard<std::mutex> guard(lock);
    entries.insert_or_assign(std::move(key), Entry{versions, std::move(store)});
  }

  // Frees the store of a file that is gone or changing at once, not at the next parse.
  void forget(const Key& key) {
    const std::lock_guard<std::mutex> guard(lock);
    entries.erase(key);
  }

 private:
  struct Entry {
    Versions versions;
    std::shared_ptr<const TrustStore> store;
  };
  std::mutex lock;
  std::map<Key, Entry> entries;
};

Cache& cache() {
  static Cache shared;
  return shared;
}

std::shared_ptr<const TrustStore> lookedUp(const Locations& where, const Looks& looks) {
  Key key{where.file != nullptr ? where.file : "",
          where.directory != nullptr ? where.directory : ""};
  if (!cacheable(looks)) {
    cache().forget(key);
    return nullptr;
  }
  const Versions versions{looks.file.version, looks.directory.version};
  if (auto found = cache().find(key, versions)) return found;
  auto loaded = load(where, versions.file);
  if (!loaded) return nullptr;
  // The directory is looked at again, as the file was while it was parsed.
  if (where.directory != nullptr && lookAt(where.directory).version != versions.directory) {
    return nullptr;
  }
  cache().publish(std::move(key), versions, loaded);
  return loaded;
}

}  // namespace

std::shared_ptr<const TrustStore> cachedTrust(CURL* easy, CaFileLook& caFile) {
  static const bool usable = libcurlUsesOurOpenSsl();
  if (!usable) return nullptr;
  const bool ownFile = !caFile.path().empty();
  Locations where{caFile.path().c_str(), nullptr};
#if CURL_AT_LEAST_VERSION(7, 84, 0)
  if (!ownFile && !defaultLocations(easy, where)) return nullptr;
#else
  static_cast<void>(easy);
  if (!ownFile) return nullptr;  // this libcurl cannot name its default store
#endif
  if (where.file == nullptr && where.directory == nullptr) return nullptr;
  try {
    return lookedUp(where, looksAt(caFile, where));
  } catch (...) {
    return nullptr;  // out of memory: libcurl loads the file as it would without a cache
  }
}

// libcurl's callback type, so the parameters cannot be told apart by type nor made const.
// cppcheck-suppress constParameterPointer
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
CURLcode useTrust(CURL* /*easy*/, void* sslContext, void* store) {
  auto* const context = static_cast<SSL_CTX*>(sslContext);
  // libcurl calls this for a connection to an HTTPS proxy too, whose CA settings it loaded into
  // the context as always: that trust stays as it is.
  const STACK_OF(X509_OBJECT)* const loaded =
      X509_STORE_get0_objects(SSL_CTX_get_cert_store(context));
  if (loaded != nullptr && sk_X509_OBJECT_num(loaded) > 0) return CURLE_OK;
  // set1: the context holds a reference of its own, for as long as its connections live.
  if (SSL_CTX_set1_verify_cert_store(context, static_cast<const TrustStore*>(store)->store.get()) !=
      1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

}  // namespace vorlek::detail
