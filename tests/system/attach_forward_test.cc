// Attach and forward over the whole cast: the daemon as a bare-metal node
// attaches to both TLS hubs and finds hub A's master MP, its session with
// controller A is up (second-generation handshake, session record in the
// database), a local daemon's call through :4096 reaches the management
// plane's echo service behind the hub and is answered, and the command
// socket shows both hubs connected. Then the cast stops in order: the
// daemon ends with status 0, and its log from start to stop holds no ERROR.
#include <gtest/gtest.h>

#include "tests/proxy/proxy_process.h"
#include "tests/system/cast.h"

namespace zyn::system::testing {
namespace {

TEST(AttachForwardTest, AttachesToBothHubsAndTheMasterAndForwardsALocalCall) {
  Cast cast;
  std::string why;
  ASSERT_TRUE(cast.WaitAttached(&why)) << why;
  // Master discovery went to a hub; the controllers saw the handshake and
  // the data-sync start.
  EXPECT_TRUE(cast.hub('a').Find("discovery blacklist=0", std::chrono::seconds(1)) ||
              cast.hub('b').Find("discovery blacklist=0", std::chrono::seconds(1)));
  EXPECT_TRUE(cast.controller('a').Find(std::string("recv datasync START ") + kNodeUuid))
      << cast.controller('a').Stdout();

  const LocalCallResult call = cast.LocalCall("hello from a local daemon");
  EXPECT_TRUE(call.answered) << call.status;
  EXPECT_EQ(call.text, "hello from a local daemon");

  // Both hubs connected, as the command socket says.
  std::string status;
  const bool both = cast.WaitHubsConnected(&status);
  EXPECT_TRUE(both) << status;
  // The hubs serve the management plane's trust service that the revocation
  // manager opens its stream to.
  EXPECT_EQ(cast.daemon().Count("No Service quorix.zyn.certificate.CertificateService"), 0u);

  EXPECT_EQ(cast.StopDaemon(), std::optional<int>(0)) << cast.daemon().Stderr();
  EXPECT_TRUE(cast.daemon().Find("[PROXY-MAIN] Done", std::chrono::seconds(1)));
  // From start to an orderly stop, down to the last line after "Done", a
  // healthy run logs no ERROR line.
  EXPECT_EQ(ErrorLines(cast.daemon()), "");
}

// The cast's own controls: a killed hub restarts on its port and the daemon
// connects to it again; a paused controller answers once resumed.
TEST(AttachForwardTest, AKilledHubRestartsOnItsPortAndIsConnectedAgain) {
  Cast cast;
  std::string why;
  ASSERT_TRUE(cast.WaitAttached(&why)) << why;
  const std::string uri = cast.hub('b').uri();
  ASSERT_TRUE(cast.hub('b').WaitFor("connected ")) << cast.hub('b').Stdout();
  cast.Kill("hub-b");
  EXPECT_FALSE(cast.hub('b').running());
  cast.Restart("hub-b");
  EXPECT_EQ(cast.hub('b').uri(), uri);
  EXPECT_TRUE(cast.hub('b').WaitFor("connected ")) << cast.hub('b').Stdout() << cast.daemon().log_path();

  cast.Pause("controller-b");
  EXPECT_TRUE(cast.controller('b').paused());
  cast.Resume("controller-b");
  EXPECT_TRUE(cast.controller('b').Ok(std::string("master ") + kControllerA));
  EXPECT_TRUE(cast.LocalCall("still answered").answered);
}

}  // namespace
}  // namespace zyn::system::testing
