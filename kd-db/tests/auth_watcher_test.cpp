// The login guard's framing of server messages and its verdicts on authentication requests.
#include "kd/db/auth_watcher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kd::db {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes message(char type, std::uint32_t length, Bytes body = {}) {
  Bytes m{static_cast<unsigned char>(type), static_cast<unsigned char>(length >> 24),
          static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 8),
          static_cast<unsigned char>(length)};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

Bytes auth(std::uint32_t code, std::size_t extra = 0) {
  Bytes body{static_cast<unsigned char>(code >> 24), static_cast<unsigned char>(code >> 16),
             static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
  body.resize(4 + extra, 'x');
  return message('R', static_cast<std::uint32_t>(4 + body.size()), body);
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

enum class Verdict { watching, finished, insecure, invalid };

Verdict feed_all(AuthWatcher& w, const Bytes& bytes, std::size_t step) {
  Verdict v = Verdict::watching;
  for (std::size_t i = 0; i < bytes.size(); i += step) {
    auto r = w.feed(std::span(bytes).subspan(i, std::min(step, bytes.size() - i)));
    if (!r) return r.error().insecure_auth ? Verdict::insecure : Verdict::invalid;
    v = *r == AuthWatcher::Outcome::finished ? Verdict::finished : Verdict::watching;
  }
  return v;
}

TEST(AuthWatcherTest, Verdicts) {
  struct Case {
    std::string name;
    Bytes bytes;
    Verdict verdict;
  } cases[] = {
      {"trust: authentication OK at once", auth(0), Verdict::finished},
      {"SASL, continue, final, OK", join({auth(10, 14), auth(11, 80), auth(12, 50), auth(0)}), Verdict::finished},
      {"SASL request alone", auth(10, 14), Verdict::watching},
      {"clear-text password", auth(3), Verdict::insecure},
      {"MD5 password", auth(5, 4), Verdict::insecure},
      {"Kerberos 5", auth(2), Verdict::insecure},
      {"GSSAPI", auth(7), Verdict::insecure},
      {"SSPI", auth(9), Verdict::insecure},
      {"unknown code", auth(99), Verdict::insecure},
      {"MD5 after a notice", join({message('N', 8, {'S', 'x', 0, 0}), auth(5, 4)}), Verdict::insecure},
      {"error response instead of a request", message('E', 8, {'S', 'x', 0, 0}), Verdict::watching},
      {"length 3", message('N', 3), Verdict::invalid},
      {"length 4", join({message('N', 4), auth(0)}), Verdict::finished},
      {"length 65536", join({message('N', 65536, Bytes(65532, 'a')), auth(0)}), Verdict::finished},
      {"length 65537", message('N', 65537), Verdict::invalid},
      {"authentication request too short for its code", message('R', 4), Verdict::invalid},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {c.bytes.size(), std::size_t(1), std::size_t(7)}) {
      AuthWatcher w;
      EXPECT_EQ(feed_all(w, c.bytes, step), c.verdict) << c.name << ", " << step << " bytes per read";
    }
  }
}

TEST(AuthWatcherTest, RequestJudgedOnlyOnceItsCodeIsThere) {
  AuthWatcher w;
  Bytes md5 = auth(5, 4);
  for (std::size_t i = 0; i < 8; ++i) {
    auto r = w.feed(std::span(md5).subspan(i, 1));
    ASSERT_TRUE(r) << "byte " << i;
    EXPECT_EQ(*r, AuthWatcher::Outcome::keep_watching);
  }
  EXPECT_FALSE(w.feed(std::span(md5).subspan(8, 1)));
}

TEST(AuthWatcherTest, KeepsOnlyTheIncompleteMessageAndNothingOnceFinished) {
  AuthWatcher w;
  Bytes bytes = join({message('S', 10, Bytes(6, 'p')), message('S', 10, Bytes(2, 'p'))});
  ASSERT_TRUE(w.feed(bytes));
  EXPECT_EQ(w.buffered(), 7u);  // the second, incomplete message
  Bytes rest = join({Bytes(4, 'p'), auth(0), message('Z', 5, {'I'})});
  auto r = w.feed(rest);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, AuthWatcher::Outcome::finished);
  EXPECT_TRUE(w.finished());
  EXPECT_EQ(w.buffered(), 0u);
  // After the login, bytes pass untouched, whatever they hold.
  auto after = w.feed(auth(5));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, AuthWatcher::Outcome::finished);
}

}  // namespace
}  // namespace kd::db
