// The controller list changed at run time on the whole cast, through the
// command socket: a controller added to the controller-info file and the
// reload command make it known without disturbing the session; the
// connected one removed and reloaded is dropped and the node attaches to
// the other. Maintenance mode switched on drops every controller, records
// every session as down for maintenance and keeps the file's list; switched
// off, the node attaches again.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/proxy/ccp/session_reader.h"
#include "tests/proxy/config_query.h"
#include "tests/proxy/proxy_process.h"
#include "tests/support/wait.h"
#include "tests/system/cast.h"

namespace zyn::system::testing {
namespace {

using zyn::ZynProxy::testing::ConfigQuery;
using zyn::ZynProxy::testing::QueryEndpointOf;
using zyn::ZynProxy::testing::SessionReader;

constexpr const char* kControllerInfo = "etc/quorix/zyn/controller-info.xml";

// The cast's controller-info file listing only `controllers` ('a', 'b').
std::string ControllerInfo(const Cast& cast, const std::string& controllers) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config><connectionList>";
  for (char which : controllers) {
    const std::string role = std::string("controller-") + which;
    const zyn::net::Endpoint endpoint(cast.uri(role));
    xml += "<controller><uuid>" + std::string(which == 'a' ? kControllerA : kControllerB) + "</uuid><server>" +
           endpoint.host() + "</server><port>" + std::to_string(endpoint.port()) + "</port>";
    if (cast.options().tls) xml += "<sslEnabled>true</sslEnabled><pemKey>" + cast.peer_cert(role).pem + "</pemKey>";
    xml += "</controller>";
  }
  return xml + "</connectionList><transportNode><UUID>" + kNodeUuid +
         "</UUID></transportNode><maintenanceMode>false</maintenanceMode></config>\n";
}

TEST(ControllerReloadMaintenanceTest, ReloadAddsAndDropsControllersAndMaintenanceModeDetachesTheNode) {
  CastOptions options;
  options.daemon = false;
  Cast cast(options);
  const std::string a = kControllerA, b = kControllerB;
  cast.root().Write(kControllerInfo, ControllerInfo(cast, "a"));
  cast.StartDaemon();
  std::string why;
  ASSERT_TRUE(cast.WaitAttached(&why)) << why;
  auto& daemon = cast.daemon();
  auto& controller_a = cast.controller('a');
  auto& controller_b = cast.controller('b');
  SessionReader sessions(zyn::net::Endpoint(cast.uri("database")));
  ConfigQuery query(QueryEndpointOf(cast.root().Read(ProxyRoot::kProxyConfig)));
  ASSERT_TRUE(sessions.WaitCurrent(a, 1, kLong));
  using Uuids = std::optional<std::vector<std::string>>;

  // B added: known and recorded as not current; A keeps the node.
  ASSERT_TRUE(controller_b.Ok("master " + b));
  cast.root().Write(kControllerInfo, ControllerInfo(cast, "ab"));
  EXPECT_EQ(cast.Appctl("controller-info/reload ''"), "OK");
  EXPECT_TRUE(sessions.WaitCurrent(a, 2, kLong));
  EXPECT_EQ(query.AllUuids(), Uuids({a, b}));

  // A removed: its connection goes and the node attaches to B.
  const size_t a_down = controller_a.Count("connection down");
  const size_t b_active = daemon.Count(ControllerActive(b));
  cast.root().Write(kControllerInfo, ControllerInfo(cast, "b"));
  EXPECT_EQ(cast.Appctl("controller-info/reload ''"), "OK");
  EXPECT_TRUE(controller_a.WaitForCount("connection down", a_down + 1)) << controller_a.Stdout();
  EXPECT_TRUE(daemon.WaitForCount(ControllerActive(b), b_active + 1)) << daemon.Stdout();
  EXPECT_TRUE(sessions.WaitCurrent(b, 1, kLong));
  EXPECT_EQ(query.AllUuids(), Uuids({b}));

  // Maintenance on: B is dropped, its record says down for maintenance
  // (reason 7; it stays the current one), no controller is left to connect to, and the file keeps
  // its list with the mode on.
  const size_t b_down = controller_b.Count("connection down");
  const size_t cleared = daemon.Count("CcpConnectionV2: MM is enabled");
  const size_t nothing_to_connect = daemon.Count("Fail to get endpoint for uuid ");
  EXPECT_EQ(cast.Appctl("set/maintenance-mode enabled"), "Maintenance Mode: enabled");
  EXPECT_EQ(cast.Appctl("get/maintenance-mode"), "{\"Maintenance Mode\":\"enabled\"}");
  EXPECT_TRUE(controller_b.WaitForCount("connection down", b_down + 1)) << controller_b.Stdout();
  // The connector tore everything down and found no controller to dial:
  // with none to name, it looks up no endpoint (an empty list is no error).
  EXPECT_TRUE(daemon.WaitForCount("CcpConnectionV2: MM is enabled", cleared + 1)) << daemon.Stdout();
  EXPECT_TRUE(zyn::testing::WaitUntil(
      [&] {
        const auto records = sessions.Read();
        return records.size() == 1 && records.count(b) && records.at(b).state == 2u &&
               records.at(b).reason == std::optional<uint32_t>(7);
      },
      kLong));
  EXPECT_EQ(daemon.Count("Fail to get endpoint for uuid "), nothing_to_connect) << daemon.Stdout();
  EXPECT_EQ(query.AllUuids(), Uuids(std::vector<std::string>{}));
  EXPECT_TRUE(zyn::testing::WaitUntil(
      [&] {
        const auto connections = query.Connections();
        return connections && connections->states_size() == 0;
      },
      kLong));
  const std::string file = cast.root().Read(kControllerInfo);
  EXPECT_NE(file.find("<maintenanceMode>true</maintenanceMode>"), std::string::npos) << file;
  EXPECT_NE(file.find(b), std::string::npos) << file;

  // Maintenance off: the list is read again and the node attaches to B.
  const size_t b_again = daemon.Count(ControllerActive(b));
  EXPECT_EQ(cast.Appctl("set/maintenance-mode disabled"), "Maintenance Mode: disabled");
  EXPECT_EQ(cast.Appctl("get/maintenance-mode"), "{\"Maintenance Mode\":\"disabled\"}");
  EXPECT_TRUE(daemon.WaitForCount(ControllerActive(b), b_again + 1)) << daemon.Stdout();
  EXPECT_TRUE(sessions.WaitCurrent(b, 1, kLong));
  EXPECT_EQ(query.AllUuids(), Uuids({b}));
  EXPECT_NE(cast.root().Read(kControllerInfo).find("<maintenanceMode>false</maintenanceMode>"), std::string::npos);
  // And the daemon stops cleanly after it all.
  EXPECT_EQ(cast.StopDaemon(), std::optional<int>(0)) << cast.daemon().Stderr();
}

}  // namespace
}  // namespace zyn::system::testing
