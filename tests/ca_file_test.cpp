// SPDX-License-Identifier: MIT
// A CA file that is not a regular file: reading a FIFO blocks until a writer comes, past any time
// limit, and a device or a socket holds no store. Every https request fails at once with 77 and
// sends nothing; libcurl's own default store and a regular file work as before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vorlek/curl.hpp>

#include "loopback_server.hpp"
#include "scratch_file.hpp"
#include "wait.hpp"

namespace vorlek {
namespace {

// A directory of its own under /tmp for one special file, removed again with the object.
class SpecialFile {
 public:
  SpecialFile() {
    char directory[] = "/tmp/vorlek-ca-XXXXXX";
    if (::mkdtemp(directory) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = directory;
  }
  virtual ~SpecialFile() {
    ::unlink(path().c_str());
    ::rmdir(path().c_str());
    ::rmdir(directory_.c_str());
  }
  SpecialFile(const SpecialFile&) = delete;
  SpecialFile& operator=(const SpecialFile&) = delete;
  std::string path() const { return directory_ + "/ca"; }

 private:
  std::string directory_;
};

// Should a request open it for reading after all, a writer that comes and goes after 10 s ends
// that read, so that the test fails instead of hanging.
class Fifo : public SpecialFile {
 public:
  Fifo() {
    if (::mkfifo(path().c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    rescuer_ = std::thread([this] { rescue(); });
  }
  ~Fifo() override {
    {
      const std::lock_guard<std::mutex> guard(lock_);
      done_ = true;
    }
    wake_.notify_all();
    rescuer_.join();
  }

 private:
  void rescue() {
    std::unique_lock<std::mutex> guard(lock_);
    if (test::waitFor(wake_, guard, std::chrono::seconds(10), [this] { return done_; })) return;
    // A bounded number of visits, each ending whatever read is waiting.
    for (int visit = 0; visit < 600 && !done_; ++visit) {
      const int writer = ::open(path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      test::waitFor(wake_, guard, std::chrono::milliseconds(50), [this] { return done_; });
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread rescuer_;
};

class Socket : public SpecialFile {
 public:
  Socket() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path().c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 1) != 0) {
      throw std::runtime_error("unix socket failed");
    }
  }
  ~Socket() override { ::close(fd_); }

 private:
  int fd_;
};

class Directory : public SpecialFile {
 public:
  Directory() {
    if (::mkdir(path().c_str(), 0700) != 0) throw std::runtime_error("mkdir failed");
  }
};

struct NotRegular {
  const char* name;
  // Makes the file and returns its path; `held` keeps it until the row ends.
  std::function<std::string(std::unique_ptr<SpecialFile>& held)> make;
};

void PrintTo(const NotRegular& row, std::ostream* out) { *out << row.name; }

template <typename Kind>
std::string made(std::unique_ptr<SpecialFile>& held) {
  held = std::make_unique<Kind>();
  return held->path();
}

const NotRegular kNotRegulars[] = {
    {"Fifo", made<Fifo>},
    {"Socket", made<Socket>},
    {"Directory", made<Directory>},
    {"CharacterDevice", [](std::unique_ptr<SpecialFile>&) { return std::string("/dev/null"); }},
};

class NotRegularTest : public ::testing::TestWithParam<NotRegular> {};

constexpr const char* kReason = "the CA file is not a regular file";

TEST_P(NotRegularTest, EveryHttpsRequestFailsAtOnceAndSendsNothing) {
  test::SelfSigned certificate = test::selfSigned();
  const test::ScratchFile trusted(certificate.pem);
  test::LoopbackServer server({{test::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")}},
                              std::move(certificate.context));
  std::unique_ptr<SpecialFile> held;
  const std::string path = GetParam().make(held);

  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "with keepalive" : "without keepalive");
    Curl curl;
    curl.timeout(5000);
    if (kept) curl.keepalive();
    curl.cainfo(path);
    EXPECT_EQ(curl.get(server.url()), "");
    EXPECT_EQ(curl.curlStatus, CURLE_SSL_CACERT_BADFILE) << curl.errorText;
    EXPECT_EQ(curl.errorText, kReason);
    for (const Response& response : curl.getall({server.url("/a"), server.url("/b")})) {
      EXPECT_EQ(response.curlStatus, CURLE_SSL_CACERT_BADFILE) << response.errorText;
      EXPECT_EQ(response.errorText, kReason);
      EXPECT_EQ(response.body, "");
    }
    EXPECT_EQ(server.accepted(), 0u);
    // Verification off reads no store, yet libcurl would still open the file.
    curl.sslverifyoff();
    EXPECT_EQ(curl.get(server.url()), "");
    EXPECT_EQ(curl.curlStatus, CURLE_SSL_CACERT_BADFILE) << curl.errorText;
    EXPECT_EQ(server.accepted(), 0u);
  }

  // The same object afterwards: libcurl's own store lacks the loopback certificate, and a regular
  // file holding it is trusted.
  Curl curl;
  curl.timeout(5000).cainfo(path).get(server.url());
  curl.cainfo("").get(server.url());
  EXPECT_EQ(curl.curlStatus, CURLE_PEER_FAILED_VERIFICATION) << curl.errorText;
  EXPECT_EQ(curl.cainfo(trusted.path()).get(server.url()), "ok");
  EXPECT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
}

INSTANTIATE_TEST_SUITE_P(CaFile, NotRegularTest, ::testing::ValuesIn(kNotRegulars),
                         [](const auto& info) { return std::string(info.param.name); });

// Plain http verifies nothing and reads no CA file: such a path changes nothing there.
TEST(CaFile, NotRegularLeavesPlainHttpAlone) {
  test::LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Fifo fifo;
  Curl curl;
  curl.timeout(5000).cainfo(fifo.path());
  EXPECT_EQ(curl.get(server.url()), "ok");
  EXPECT_EQ(curl.curlStatus, CURLE_OK) << curl.errorText;
  const std::vector<Response> responses = curl.getall({server.url()});
  EXPECT_EQ(responses.at(0).body, "ok");
}

}  // namespace
}  // namespace vorlek
