// SPDX-License-Identifier: MIT
// Random header blocks from the loopback fixture; the captured map, and the last response's lines,
// must equal what a model of the capture rule makes of the lines as they were generated, before
// any line ending was added.
// The seed is printed; VORLEK_SEED=<seed> replays a run.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <vorlek/curl.hpp>

#include "loopback_server.hpp"

namespace vorlek {
namespace {

using Headers = std::map<std::string, std::string>;

constexpr std::uint64_t kDefaultSeed = 20261222;
constexpr int kObjects = 150;

struct Line {
  std::string text;  // never holds CR or LF, never starts with white space
  std::string ending;
};
// One response head: the status line first, then header lines; `closing` ends the block.
struct Block {
  std::vector<Line> lines;
  std::string closing;
};
// What one connection sends: interim blocks, then the final one; the body runs to the close.
using Response = std::vector<Block>;
// Every response that one object gets, in order.
using Case = std::vector<Response>;

// The rule, stated on the generated text: the first ": " splits name from value, a line without
// one is not stored, and a name keeps the first value the object saw.
Headers model(const Case& responses) {
  Headers stored;
  for (const Response& response : responses) {
    for (const Block& block : response) {
      for (const Line& line : block.lines) {
        const std::string& text = line.text;
        for (std::size_t i = 0; i + 1 < text.size(); ++i) {
          if (text[i] == ':' && text[i + 1] == ' ') {
            const std::string name = text.substr(0, i);
            if (stored.count(name) == 0) stored[name] = text.substr(i + 2);
            break;
          }
        }
      }
    }
  }
  return stored;
}

using Lines = std::vector<std::pair<std::string, std::string>>;

// The last response's final block alone, split by the same rule, every line in order.
Lines lastModel(const Case& responses) {
  Lines lines;
  for (const Line& line : responses.back().back().lines) {
    const std::size_t separator = line.text.find(": ");
    if (separator != std::string::npos) {
      lines.emplace_back(line.text.substr(0, separator), line.text.substr(separator + 2));
    }
  }
  return lines;
}

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : random_(seed) {}

  Case next() {
    names_.clear();
    Case responses(1 + pick(3));
    for (Response& response : responses) {
      if (pick(5) == 0) response.push_back(block(pick(2) == 0 ? "HTTP/1.1 100 " : "HTTP/1.1 103 "));
      response.push_back(block("HTTP/1.1 200 "));
    }
    return responses;
  }

 private:
  std::size_t pick(std::size_t choices) { return random_() % choices; }

  // Colons and spaces are common, so ": " lands at every position, next to bare colons; few
  // letters, so names repeat. No letter of "HTTP", no control byte, no header libcurl acts on.
  std::string text(std::size_t maxLength) {
    static const char kAlphabet[] = "xXaAbB-:: ";
    std::string result(pick(maxLength + 1), ' ');
    for (char& c : result) c = kAlphabet[pick(sizeof kAlphabet - 1)];
    return result;
  }

  std::string ending() { return pick(4) == 0 ? "\n" : "\r\n"; }

  std::string headerText() {
    std::string result;
    if (!names_.empty() && pick(4) == 0) {
      // An earlier name again, sometimes with one letter's case flipped.
      result = names_[pick(names_.size())];
      if (!result.empty() && pick(2) == 0) {
        char& c = result[pick(result.size())];
        if (std::isalpha(static_cast<unsigned char>(c))) c ^= 0x20;
      }
      result += ": " + text(6);
    } else {
      result = text(12);
    }
    // libcurl refuses a header line without a colon (code 8) and would take leading white space
    // for a folded line; an empty text would end the block.
    if (result.find(':') == std::string::npos) result.insert(pick(result.size() + 1), 1, ':');
    if (result.front() == ' ') result.insert(0, 1, 'x');
    const std::size_t separator = result.find(": ");
    if (separator != std::string::npos) names_.push_back(result.substr(0, separator));
    return result;
  }

  Block block(const std::string& statusStart) {
    Block result;
    result.lines.push_back({statusStart + text(8), ending()});
    for (std::size_t i = pick(9); i > 0; --i) result.lines.push_back({headerText(), ending()});
    result.closing = ending();
    return result;
  }

  std::mt19937_64 random_;
  std::vector<std::string> names_;
};

std::string wire(const Response& response) {
  std::string bytes;
  for (const Block& block : response) {
    for (const Line& line : block.lines) bytes += line.text + line.ending;
    bytes += block.closing;
  }
  return bytes;
}

struct Outcome {
  std::vector<std::int32_t> statuses;
  Headers captured;
  Lines last;
};

Outcome capture(const Case& responses) {
  std::vector<test::Script> scripts;
  for (const Response& response : responses) scripts.push_back({test::send(wire(response))});
  test::LoopbackServer server(scripts, false);
  Curl curl;
  curl.timeout(10'000);
  Outcome outcome;
  for (std::size_t i = 0; i < responses.size(); ++i) {
    curl.get(server.url());
    outcome.statuses.push_back(curl.curlStatus);
  }
  outcome.captured = curl.responseHeaders;
  outcome.last = curl.lastHeaders;
  return outcome;
}

bool shows(const Case& responses) {
  const Outcome outcome = capture(responses);
  const std::vector<std::int32_t> allOk(responses.size(), CURLE_OK);
  return outcome.statuses != allOk || outcome.captured != model(responses) ||
         outcome.last != lastModel(responses);
}

// Drops interim blocks, whole responses and single header lines while the mismatch stays.
Case shrink(Case responses) {
  for (bool smaller = true; smaller;) {
    smaller = false;
    std::vector<Case> candidates;
    for (std::size_t r = 0; r < responses.size(); ++r) {
      if (responses.size() > 1) {
        Case fewer = responses;
        fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(r));
        candidates.push_back(fewer);
      }
      for (std::size_t b = 0; b < responses[r].size(); ++b) {
        if (b + 1 < responses[r].size()) {
          Case fewer = responses;
          fewer[r].erase(fewer[r].begin() + static_cast<std::ptrdiff_t>(b));
          candidates.push_back(fewer);
        }
        for (std::size_t l = 1; l < responses[r][b].lines.size(); ++l) {
          Case fewer = responses;
          auto& lines = fewer[r][b].lines;
          lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(l));
          candidates.push_back(fewer);
        }
      }
    }
    for (const Case& candidate : candidates) {
      if (shows(candidate)) {
        responses = candidate;
        smaller = true;
        break;
      }
    }
  }
  return responses;
}

// CR and LF spelled out; `breakLines` starts a new line after each LF.
std::string visible(const std::string& bytes, bool breakLines = false) {
  std::string result;
  for (const char c : bytes) {
    if (c == '\r') {
      result += "\\r";
    } else if (c == '\n') {
      result += breakLines ? "\\n\n" : "\\n";
    } else {
      result += c;
    }
  }
  return result;
}

std::string listing(const Headers& headers) {
  std::string result;
  for (const auto& [name, value] : headers) {
    result += '[' + visible(name) + "] [" + visible(value) + "]\n";
  }
  return result;
}

std::string listing(const Lines& lines) {
  std::string result;
  for (const auto& [name, value] : lines) {
    result += '[' + visible(name) + "] [" + visible(value) + "]\n";
  }
  return result;
}

std::string describe(const Case& responses) {
  std::ostringstream out;
  for (std::size_t i = 0; i < responses.size(); ++i) {
    out << "-- response " << i + 1 << ":\n" << visible(wire(responses[i]), true);
  }
  const Outcome outcome = capture(responses);
  out << "-- curlStatus per response:";
  for (const std::int32_t status : outcome.statuses) out << ' ' << status;
  out << "\n-- captured:\n"
      << listing(outcome.captured) << "-- model:\n"
      << listing(model(responses)) << "-- last response's lines:\n"
      << listing(outcome.last) << "-- model:\n"
      << listing(lastModel(responses));
  return out.str();
}

TEST(HeaderModel, RandomBlocksCaptureAsTheRuleSays) {
  const char* const setting = std::getenv("VORLEK_SEED");
  const std::uint64_t seed =
      setting != nullptr ? std::strtoull(setting, nullptr, 10) : kDefaultSeed;
  std::cout << "header model seed " << seed << " (VORLEK_SEED=" << seed << " replays it)\n";
  RecordProperty("seed", std::to_string(seed));

  Generator generator(seed);
  std::size_t blocks = 0;
  for (int i = 0; i < kObjects; ++i) {
    const Case responses = generator.next();
    for (const Response& response : responses) blocks += response.size();
    if (shows(responses)) {
      FAIL() << "seed " << seed << ", object " << i << "; the smallest case that shows it:\n"
             << describe(shrink(responses));
    }
  }
  std::cout << blocks << " header blocks on " << kObjects << " objects\n";
}

}  // namespace
}  // namespace vorlek
