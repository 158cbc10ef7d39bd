#include "rpc/wire/endpoint_ids.h"

#include <gtest/gtest.h>

namespace zyn::rpc {
namespace {

using zyn::net::Endpoint;

// Brackets around an IPv6 host are dropped and each slash of a socket path becomes a bar, so
// /tmp/a gives |tmp|a. Schemes without a network address yield "<INVALID>".
TEST(EndpointIdsTest, RemoteNetEndpointId) {
  const struct {
    const char* uri;
    const char* id;
  } cases[] = {
      {"tcp://127.0.0.1:4096", "connection@127.0.0.1:4096"},
      {"ssl://hub.example:443", "connection@hub.example:443"},
      {"ssl-tcp://10.0.0.1:0", "connection@10.0.0.1:0"},
      {"tcp://[::1]:4096", "connection@::1:4096"},
      {"unix:///var/run/x.sock", "connection@|var|run|x.sock"},
      {"ssl-unix:///tmp/a", "connection@|tmp|a"},
      {"zyn://threat-detector", "<INVALID>"},
      {"service://quorix.zyn.messaging.DiscoveryService", "<INVALID>"},
      {"http://host:80", "<INVALID>"},
      {"", "<INVALID>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_remote_net_endpoint_id(Endpoint(c.uri)), c.id) << c.uri;
  }
}

// A zyn URI passes through unchanged. An unsupported scheme still yields a zyn endpoint, so the
// scheme alone does not show success.
TEST(EndpointIdsTest, StubEndpoint) {
  const struct {
    const char* uri;
    const char* stub;
  } cases[] = {
      {"zyn://threat-detector", "zyn://threat-detector"},
      {"zyn://connection@1.2.3.4:5", "zyn://connection@1.2.3.4:5"},
      {"ssl://10.1.2.3:8443", "zyn://connection@10.1.2.3:8443"},
      {"tcp://[::1]:4096", "zyn://connection@::1:4096"},
      {"unix:///var/run/x.sock", "zyn://connection@|var|run|x.sock"},
      {"http://host:80", "zyn://<INVALID>"},
  };
  for (const auto& c : cases) {
    Endpoint stub = make_stub_endpoint(Endpoint(c.uri));
    EXPECT_EQ(stub.uri(), c.stub) << c.uri;
    EXPECT_EQ(stub.scheme(), "zyn") << c.uri;
  }
}

TEST(EndpointIdsTest, StubEndpointOfNetworkPeerIsRecognised) {
  for (const char* uri : {"tcp://127.0.0.1:4096", "ssl-unix:///run/p.sock"}) {
    EXPECT_TRUE(is_remote_net_endpoint_id(make_stub_endpoint(Endpoint(uri)))) << uri;
  }
}

// Needs both the zyn scheme and "connection@" at the very start; "xconnection@" rules out a plain
// substring search.
TEST(EndpointIdsTest, IsRemoteNetEndpointId) {
  const struct {
    const char* uri;
    bool expected;
  } cases[] = {
      {"zyn://connection@127.0.0.1:4096", true},
      {"zyn://connection@|var|run|x.sock", true},
      {"zyn://threat-detector", false},
      {"zyn://xconnection@1.2.3.4:5", false},
      {"zyn://connection", false},
      {"service://connection@1.2.3.4:5", false},
      {"tcp://127.0.0.1:4096", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_remote_net_endpoint_id(Endpoint(c.uri)), c.expected) << c.uri;
  }
}

}  // namespace
}  // namespace zyn::rpc
