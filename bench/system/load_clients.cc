/*
 * Runs one thread per destination, each looping over the same pass: connect if needed, open a
 * stream if needed, make one call, classify it and count it. Connection and stream are locals of
 * the thread; the clients share just the constant options, the stop flag and the tallies under
 * mutex_. Since stop_ is never cleared, an object serves a single Start and Stop.
 */
#include "bench/system/load_clients.h"

#include <memory>
#include <optional>

#include "quorix/zyn/test/echo.zyn.h"
#include "tests/rpc/peer/echo_client.h"
#include "tests/rpc/peer/peer_node.h"

namespace zyn::system::soak {
namespace {

using Clock = std::chrono::steady_clock;

// The status text's name and first words, so that messages carrying ids
// group together.
std::string FailureKey(const std::string& text) {
  // "UNAVAILABLE (call 7)" becomes "UNAVAILABLE". The cut to 48 characters comes first, so a
  // parenthesis further on has no effect.
  std::string key = text.substr(0, 48);
  const size_t paren = key.find(" (");
  if (paren != std::string::npos) key.resize(paren);
  return key;
}

}  // namespace

LoadClients::LoadClients(Options options) : options_(std::move(options)) {}

// Joins before the members go, as the threads use them to the end; after an explicit Stop the list
// is empty and this does nothing.
LoadClients::~LoadClients() { Stop(); }

void LoadClients::Start() {
  for (size_t i = 0; i < options_.destinations.size(); ++i) threads_.emplace_back([this, i] { Run(i); });
}

void LoadClients::Stop() {
  stop_ = true;
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

LoadCounts LoadClients::counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

// Puts each call in exactly one class, so made = answered + failed + timed_out. A timeout wins
// over a failure text, which then isn't recorded, and the slowest time covers answered calls
// alone.
void LoadClients::Count(const std::string& failure, bool timed_out, long answer_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counts_.made;
  if (timed_out) {
    ++counts_.timed_out;
  } else if (!failure.empty()) {
    ++counts_.failed;
    ++counts_.failures[FailureKey(failure)];
  } else {
    ++counts_.answered;
    counts_.slowest_answer_ms = std::max(counts_.slowest_answer_ms, answer_ms);
  }
}

void LoadClients::Run(size_t index) {
  using quorix::zyn::test::Echo;
  const std::string name = "soak-client-" + std::to_string(index);
  const std::string& destination = options_.destinations[index];
  rpc::peer::PeerNode::Options node_options;
  node_options.name = name;
  // Calls that never ended: their observers must outlive the node.
  std::vector<std::unique_ptr<rpc::peer::EchoRecorder>> hung;
  {
    rpc::peer::PeerNode node(node_options);
    std::shared_ptr<rpc::RpcConnection> connection;
    // The stream: the stub's last copy closes its channel.
    std::unique_ptr<Echo::Stub> stub;
    uint64_t n = 0;
    while (!stop_) {
      const Clock::time_point start = Clock::now();
      // Taken before any set-up, so connecting and opening the stream use up the same budget, 45 s
      // with the defaults.
      const Clock::time_point give_up = start + options_.deadline + options_.margin;
      std::string failure;
      bool timed_out = false;
      // A closed connection takes its stream with it: both are dropped here and reopened below in
      // the same pass.
      if (connection && connection->state() == rpc::RpcConnection::CONNECTION_STATE_CLOSED) {
        connection.reset();
        stub.reset();
      }
      std::string error;
      if (!connection) {
        connection = node.Connect(zyn::net::Endpoint(options_.endpoint), &error);
        if (!connection) failure = "connect: " + error;
      }
      if (connection && !stub) {
        if (auto channel = node.OpenChannel(connection, Echo::Stub::kFullName, &error, destination)) {
          rpc::ClientContext context;
          context.set_client_id(name);
          stub = std::make_unique<Echo::Stub>(name, options_.endpoint, context, channel);
        } else {
          failure = error.empty() ? "open stream" : error;
        }
      }
      if (stub) {
        auto observer = std::make_unique<rpc::peer::EchoRecorder>(true);
        // The growing number makes each text unique within the client, so an answer to an earlier
        // call can't pass for this one.
        const std::string text = name + "-" + std::to_string(++n);
        if (!stub->Say(rpc::peer::EchoClient::Request(text, 0), observer.get())) {
          failure = "call not started";
        } else {
          const rpc::peer::EchoOutcome outcome = observer->Wait(give_up);
          if (!outcome.finished) {
            timed_out = true;
            // Ownership moves out before the stub is dropped below, so the observer survives both
            // the stream and the node.
            hung.push_back(std::move(observer));
          } else if (!outcome.status.ok()) {
            failure = outcome.status.ToString();
          } else if (outcome.responses.size() != 1 || outcome.responses[0].text() != text) {
            failure = "wrong answer";
          }
        }
        // The connection is kept, so the next pass needs just a new stream unless it finds the
        // connection closed.
        if (timed_out || !failure.empty()) stub.reset();
      }
      // Also catches a pass that ended in an answer or a failure but overran, for example through
      // a slow connect.
      if (Clock::now() > give_up) timed_out = true;
      const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      Count(failure, timed_out, ms);
      if (timed_out || !failure.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

}  // namespace zyn::system::soak
