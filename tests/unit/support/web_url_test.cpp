// Addresses read the way a browser reads them: the cases a host check depends on (how a host
// is written after parsing) and the normalised text that is fetched afterwards.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/web_url.hpp"

namespace {

using vx::web_url::parse;

// One address with its expected text and host.
struct Case {
  const char* input;
  const char* href;  // nullptr: not an address
  const char* host;  // nullptr: no host
};

// Numeric hosts are read as one 32-bit address: in 127.1 the last part fills the three remaining
// bytes, 2130706433 is 0x7f000001, and 0177 is octal for 127, so all of them become 127.0.0.1. 08
// is no octal number and fails instead of becoming a name. In IPv6 the longest run of zeros is
// shortened, so 1:0:0:2:0:0:0:3 becomes 1:0:0:2::3.
TEST(WebUrl, ParsesAndSerialisesAsBrowsersDo) {
  // A port is compared as a number with the default of its own scheme: 0080 under https is kept as
  // 80, while :80 under http disappears. Dot segments count in encoded form too, so
  // /a/./b/../c/%2e%2E/d ends as /a/d.
  const Case cases[] = {
      // Hosts: lower case, IPv4 in every short and numeric form, IPv6 compressed.
      {"HTTP://LOCALHOST:8123/A.JPG", "http://localhost:8123/A.JPG", "localhost"},
      {"http://127.1/x", "http://127.0.0.1/x", "127.0.0.1"},
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://0177.0.0.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://127.0.0.1./", "http://127.0.0.1/", "127.0.0.1"},
      {"http://1.2.3.256/", nullptr, nullptr},
      {"http://256.1/", nullptr, nullptr},
      {"http://08/", nullptr, nullptr},
      {"http://[::1]:80/", "http://[::1]/", "[::1]"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", "[::1]"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", "[1:0:0:2::3]"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]"},
      {"http://[::1/", nullptr, nullptr},
      {"http://[1::2::3]/", nullptr, nullptr},
      {"http://localhost./", "http://localhost./", "localhost."},
      // International names through UTS #46: mapped, lower-cased, punycode.
      {"https://BÜCHER.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      {"https://faß.de/", "https://xn--fa-hia.de/", "xn--fa-hia.de"},
      {"https://ＥＸＡＭＰＬＥ．com/", "https://example.com/", "example.com"},
      {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      {"https://xn--a.example/", nullptr, nullptr},
      {"https://%41.com/", "https://a.com/", "a.com"},
      {"https://a%2Fb.com/", nullptr, nullptr},
      {"https://a b.com/", nullptr, nullptr},
      {"https://ex%00ample.com/", nullptr, nullptr},
      // Ports: the default one is dropped, out of range fails.
      {"https://example.com:443/a", "https://example.com/a", "example.com"},
      {"https://example.com:0080/a", "https://example.com:80/a", "example.com"},
      {"http://example.com:65536/", nullptr, nullptr},
      {"http://example.com:8a/", nullptr, nullptr},
      // Slashes, dots, credentials and percent-encoding.
      {"http:\\\\example.com\\a\\..\\b", "http://example.com/b", "example.com"},
      {"https:example.com/x", "https://example.com/x", "example.com"},
      {"http://example.com/a/./b/../c/%2e%2E/d", "http://example.com/a/d", "example.com"},
      {"http://u:p@example.com/", "http://u:p@example.com/", "example.com"},
      {"http://@example.com/", "http://example.com/", "example.com"},
      {"http://a@/", nullptr, nullptr},
      {"http://example.com/a b?c d#e f", "http://example.com/a%20b?c%20d#e%20f", "example.com"},
      {"http://example.com/ü?'", "http://example.com/%C3%BC?%27", "example.com"},
      {"  \thttp://exa\nmple.com/\r\n ", "http://example.com/", "example.com"},
      {"http://", nullptr, nullptr},
      // Other schemes: opaque hosts, or none at all.
      {"ftp://LOCALHOST/x", "ftp://localhost/x", "localhost"},
      {"data:image/png;base64,AA==", "data:image/png;base64,AA==", nullptr},
      {"mailto:a@b.c", "mailto:a@b.c", nullptr},
      {"foo://Host.Example/p", "foo://Host.Example/p", "Host.Example"},
      {"file:///etc/passwd", "file:///etc/passwd", ""},
      {"not a url", nullptr, nullptr},
      {"/relative/only", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const auto url = parse(c.input);
    if (c.href == nullptr) {
      // The streamed text is evaluated only when the check fails, which is when url holds a value,
      // so the dereference does not touch an empty optional.
      EXPECT_FALSE(url.has_value()) << c.input << " gave " << url->serialize();
      continue;
    }
    // Ends the whole test on failure, because the lines below dereference url; later rows are then
    // not checked.
    ASSERT_TRUE(url.has_value()) << c.input;
    EXPECT_EQ(url->serialize(), c.href) << c.input;
    // The null pointer is turned into nullopt first, since a std::string cannot be built from it.
    EXPECT_EQ(url->host, c.host ? std::optional<std::string>(c.host) : std::nullopt) << c.input;
  }
}

TEST(WebUrl, ResolvesRedirectTargetsAgainstTheAddressThatAnswered) {
  // The base has a directory, a file name and a query, so each row can show which of these parts a
  // relative target keeps.
  const auto base = parse("https://storage.example.com/dir/a.png?x=1");
  ASSERT_TRUE(base);
  // A bare name replaces a.png, and ../ also removes dir. ?y=2 keeps the path but replaces the
  // query, whereas #f keeps both. //other.example/p takes only the scheme from the base, and a
  // full address takes nothing, though its host is still normalised from 127.1.
  const struct {
    const char* location;
    const char* href;
  } cases[] = {
      {"b.png", "https://storage.example.com/dir/b.png"},
      {"/top.png", "https://storage.example.com/top.png"},
      {"../up.png", "https://storage.example.com/up.png"},
      {"?y=2", "https://storage.example.com/dir/a.png?y=2"},
      {"//other.example/p", "https://other.example/p"},
      {"http://127.1:9/z", "http://127.0.0.1:9/z"},
      {"#f", "https://storage.example.com/dir/a.png?x=1#f"},
  };
  for (const auto& c : cases) {
    // The parser gets a pointer to the value inside base, which stays in place for the whole loop.
    const auto url = parse(c.location, &*base);
    ASSERT_TRUE(url) << c.location;
    EXPECT_EQ(url->serialize(), c.href) << c.location;
  }
}

}  // namespace
