/*
 * Checks how endpoint URIs are split into scheme, host, port, path and authority, and which texts
 * are refused. A table of accepted texts is compared part by part, and a table of malformed ones
 * goes through both the throwing constructor and the error-returning Parse. Further tests cover
 * the empty endpoint, equality and hashing, the scheme predicates and building from separate
 * parts. The tests share no state, so they can run in any order.
 */
#include "platform/net/endpoint.h"

#include <gtest/gtest.h>

#include <unordered_map>
#include <unordered_set>

namespace zyn::net {
namespace {

struct GoodCase {
  const char* uri;
  const char* scheme;
  const char* host;
  uint16_t port;
  const char* path;
  const char* authority;
};

TEST(EndpointTest, ParsesEveryScheme) {
  const GoodCase cases[] = {
      {"tcp://127.0.0.1:4096", "tcp", "127.0.0.1", 4096, "", "127.0.0.1:4096"},
      {"ssl://0.0.0.0:443", "ssl", "0.0.0.0", 443, "", "0.0.0.0:443"},
      {"ssl-tcp://hub.example.com:8443", "ssl-tcp", "hub.example.com", 8443, "", "hub.example.com:8443"},
      {"tcp://[::1]:2080", "tcp", "::1", 2080, "", "[::1]:2080"},
      {"ssl://[fe80::1%eth0]:443", "ssl", "fe80::1%eth0", 443, "", "[fe80::1%eth0]:443"},
      {"tcp://127.0.0.1:0", "tcp", "127.0.0.1", 0, "", "127.0.0.1:0"},
      {"tcp://127.0.0.1:65535/", "tcp", "127.0.0.1", 65535, "/", "127.0.0.1:65535"},
      {"unix:///var/run/quorix/zyn-agent/zyn-agent-dh.sock", "unix", "", 0,
       "/var/run/quorix/zyn-agent/zyn-agent-dh.sock", ""},
      {"ssl-unix:///tmp/a.sock", "ssl-unix", "", 0, "/tmp/a.sock", ""},
      {"zyn://connection@127.0.0.1:4096", "zyn", "connection@127.0.0.1:4096", 0, "", "connection@127.0.0.1:4096"},
      {"zyn://connection@|var|run|x.sock", "zyn", "connection@|var|run|x.sock", 0, "", "connection@|var|run|x.sock"},
      {"zyn://6f1c2a9e-8d3b-4b7a-9c1e-2f4d5a6b7c8d", "zyn", "6f1c2a9e-8d3b-4b7a-9c1e-2f4d5a6b7c8d", 0, "",
       "6f1c2a9e-8d3b-4b7a-9c1e-2f4d5a6b7c8d"},
      {"zyn://threat-detector", "zyn", "threat-detector", 0, "", "threat-detector"},
      {"service://quorix.zyn.messaging.DiscoveryService", "service", "quorix.zyn.messaging.DiscoveryService", 0, "",
       "quorix.zyn.messaging.DiscoveryService"},
      {"http://proxy.local:3128", "http", "proxy.local", 3128, "", "proxy.local:3128"},
      {"TCP://10.0.0.1:1", "tcp", "10.0.0.1", 1, "", "10.0.0.1:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    Endpoint ep(c.uri);
    EXPECT_EQ(ep.uri(), c.uri);
    EXPECT_EQ(ep.scheme(), c.scheme);
    EXPECT_EQ(ep.host(), c.host);
    EXPECT_EQ(ep.port(), c.port);
    EXPECT_EQ(ep.path(), c.path);
    EXPECT_EQ(ep.authority(), c.authority);
    EXPECT_FALSE(ep.empty());
  }
}

TEST(EndpointTest, RejectsMalformedText) {
  // A lone trailing "/" is accepted after a tcp port, as the table above shows, but a longer path
  // is not.
  const char* bad[] = {
      "tcp:/127.0.0.1:1",     // no "//"
      "127.0.0.1:4096",       // no scheme
      "://host:1",            // empty scheme
      "1tcp://h:1",           // scheme not starting with a letter
      "t_p://h:1",            // bad scheme character
      "tcp://127.0.0.1",      // tcp needs a port
      "tcp://:4096",          // no host
      "tcp://h:65536",        // port out of range
      "tcp://h:-1",           // bad port
      "tcp://h:12ab",         // bad port
      "tcp://h:",             // empty port
      "tcp://::1:80",         // IPv6 without brackets
      "tcp://[::1:80",        // unterminated bracket
      "tcp://[::1]x:80",      // junk after bracket
      "tcp://[zz::1]:80",     // not an IPv6 address
      "tcp://[fe80::1%]:80",  // empty zone
      "tcp://h:80/path",      // tcp takes no path
      "tcp://h o:80",         // whitespace
      "tcp://h\n:80",         // control character
      "tcp://h!:80",          // bad host character
      "unix://",              // no path
      "unix://host/tmp/x",    // unix takes no host
      "unix:///",             // path "/" only
      "zyn://",               // no id
      "service://",           // no name
      "zyn://a/b",            // path after an id
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_FALSE(Endpoint::Parse(text, &error).has_value());
    EXPECT_NE(error.find("invalid endpoint URI"), std::string::npos) << error;
    // The same text must fail on both routes: Parse returns no value and fills in the error, while
    // the constructor throws.
    EXPECT_THROW(Endpoint{std::string(text)}, EndpointParseError);
  }
  // The path is 201 characters with its leading slash, more than the 108 bytes Linux has for a
  // unix socket address.
  std::string long_path = "unix:///" + std::string(200, 'a');
  // The braces matter: Endpoint(long_path) as a statement would declare a new default-constructed
  // variable named long_path and throw nothing.
  EXPECT_THROW(Endpoint{long_path}, EndpointParseError);
}

// Empty text is not malformed: it yields the same value as the default constructor instead of
// throwing.
TEST(EndpointTest, EmptyTextGivesEmptyEndpoint) {
  Endpoint ep("");
  EXPECT_TRUE(ep.empty());
  EXPECT_EQ(ep, Endpoint());
  EXPECT_EQ(ep.scheme(), "");
  EXPECT_FALSE(ep.is_connectable());
}

TEST(EndpointTest, EqualityAndHashFollowTheUriText) {
  Endpoint a("tcp://127.0.0.1:4096");
  Endpoint b(std::string("tcp://127.0.0.1:4096"));
  Endpoint c("ssl://127.0.0.1:4096");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(std::hash<Endpoint>()(a), std::hash<Endpoint>()(b));
  std::unordered_map<Endpoint, int> m;
  m[a] = 1;
  // Since b equals a, this overwrites the 1 stored under a, which leaves two keys and the value 2
  // for the tcp URI.
  m[b] = 2;
  m[c] = 3;
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m[Endpoint("tcp://127.0.0.1:4096")], 2);
  // Names EndpointHash explicitly, whereas the map above relies on std::hash, so both hashers are
  // exercised.
  std::unordered_set<Endpoint, EndpointHash> s{a, b};
  EXPECT_EQ(s.size(), 1u);
}

TEST(EndpointTest, SchemeClasses) {
  EXPECT_TRUE(Endpoint("ssl://h:1").is_tls());
  EXPECT_TRUE(Endpoint("ssl-unix:///x").is_tls());
  EXPECT_FALSE(Endpoint("tcp://h:1").is_tls());
  EXPECT_TRUE(Endpoint("ssl-tcp://h:1").is_tcp_family());
  EXPECT_TRUE(Endpoint("unix:///x").is_unix_family());
  // Logical names such as zyn and service parse well but give no address to connect to directly.
  EXPECT_FALSE(Endpoint("zyn://x").is_connectable());
  EXPECT_FALSE(Endpoint("service://a.B").is_connectable());
}

TEST(EndpointTest, BuiltFromParts) {
  // The host is passed without brackets, and they are added because the colons in "::1" would
  // otherwise run into the port.
  EXPECT_EQ(Endpoint::FromHostPort("tcp", "::1", 80).uri(), "tcp://[::1]:80");
  EXPECT_EQ(Endpoint::FromHostPort("ssl", "10.1.2.3", 443).host(), "10.1.2.3");
  EXPECT_EQ(Endpoint::FromPath("unix", "/run/a.sock").path(), "/run/a.sock");
}

}  // namespace
}  // namespace zyn::net
