// zyn-test-alarms-provider: the tests' alarms provider as a program.
//
//   zyn-test-alarms-provider --listen URI --host-uuid UUID --sn-uuid UUID --node-id UUID
//
// Serves quorix.zyn.monitoring.MonitoringProviderService on URI (port 0: an
// ephemeral port), announcing the host uuid as its endpoint id, prints
// "listening <uri>" once it serves and then reads commands on stdin, one a
// line, until "quit" or the end of stdin (so it never outlives its test):
//
//   hostdata ok|nil|none|fail|hang   how host data is answered next
//   push full CORR                   a full-synchronisation request
//   push sync CORR TYPE ENTITY       the status of one instance
//   push sync-bare CORR              type 3 without its synchronisation request
//   push node CORR UUID              a node-id notice
//   push untyped CORR                a request without a type
//   push unknown CORR                a request of type 9
//   end                              ends every subscription (status success)
//   drop                             closes every connection
//   wait KIND N                      waits until N records of KIND exist
//   get KIND I                       the I-th record of KIND (from 0)
//   connections                      the number of live connections
//
// Answers: "ok" (push and end: "ok N" with the subscriptions reached; wait:
// "ok" or "timeout"), "record <line>" or "none" for get, "connections N",
// "error <reason>". The record kinds and lines are test_alarms_provider.h's.
// Exit status 0 after quit, 1 on bad options, 2 when URI cannot be served.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "proto/util/uuid_msg.h"
#include "tests/monitoring/provider/test_alarms_provider.h"
#include "tests/support/command_lines.h"
#include "tests/support/flags.h"

namespace {

namespace mon = quorix::zyn::monitoring;
using zyn::monitoring::testing::TestAlarmsProvider;

using zyn::testing::PrintLine;
using zyn::testing::ReadCommands;

std::string Command(TestAlarmsProvider& provider, const std::string& line) {
  std::istringstream in(line);
  std::string verb, a, b, c, d;
  in >> verb >> a >> b >> c >> d;
  if (verb == "hostdata") {
    using Mode = TestAlarmsProvider::HostData;
    if (a == "ok")
      provider.SetHostData(Mode::OK);
    else if (a == "nil")
      provider.SetHostData(Mode::NIL_NODE);
    else if (a == "none")
      provider.SetHostData(Mode::NO_NODE);
    else if (a == "fail")
      provider.SetHostData(Mode::FAIL);
    else if (a == "hang")
      provider.SetHostData(Mode::HANG);
    else
      return "error unknown host-data mode " + a;
    return "ok";
  }
  if (verb == "push") {
    mon::MonitoringSubClientRequestMsg request;
    request.set_correlation_id(b);
    if (a == "full") {
      request.set_request_type(mon::MONITORING_SUB_CLIENT_REQUEST_FULL_SYNC);
    } else if (a == "sync" || a == "sync-bare") {
      request.set_request_type(mon::MONITORING_SUB_CLIENT_REQUEST_SYNC);
      if (a == "sync") {
        try {
          request.mutable_sync_request()->set_event_type_id(static_cast<uint32_t>(std::stoul(c)));
        } catch (const std::exception&) {
          return "error sync wants an event type id";
        }
        auto entity = zyn::UuidTextToMsg(d);
        if (!entity) return "error sync wants an entity uuid";
        *request.mutable_sync_request()->mutable_entity() = *entity;
      }
    } else if (a == "node") {
      request.set_request_type(mon::MONITORING_SUB_CLIENT_REQUEST_NODE_ID_NOTIF);
      auto node = zyn::UuidTextToMsg(c);
      if (!node) return "error node wants a uuid";
      *request.mutable_node_id_notif()->mutable_node_id() = *node;
    } else if (a == "untyped") {
    } else if (a == "unknown") {
      request.set_request_type(static_cast<mon::MonitoringSubClientRequestType>(9));
    } else {
      return "error unknown request " + a;
    }
    return "ok " + std::to_string(provider.Push(request));
  }
  if (verb == "end") return "ok " + std::to_string(provider.EndSubscriptions());
  if (verb == "drop") {
    provider.DropConnections();
    return "ok";
  }
  if (verb == "connections") return "connections " + std::to_string(provider.connection_count());
  if (verb == "wait" || verb == "get") {
    size_t n = 0;
    try {
      n = std::stoul(b);
    } catch (const std::exception&) {
      return "error " + verb + " wants a number";
    }
    if (verb == "wait") return provider.WaitFor(a, n) ? "ok" : "timeout";
    const auto records = provider.Records(a);
    return n < records.size() ? "record " + records[n] : "none";
  }
  return "error unknown command: " + line;
}

}  // namespace

int main(int argc, char** argv) {
  TestAlarmsProvider::Options options;
  zyn::testing::Flags flags;
  flags.Value("--listen", &options.listen)
      .Value("--host-uuid", &options.host_uuid)
      .Value("--sn-uuid", &options.sn_uuid)
      .Value("--node-id", &options.node_id);
  if (!flags.Parse(argc, argv)) {
    std::cerr << "zyn-test-alarms-provider: " << flags.error() << "\n";
    return 1;
  }
  try {
    TestAlarmsProvider provider(options);
    PrintLine("listening " + provider.endpoint().uri());
    ReadCommands([&](const std::string& line) { PrintLine(Command(provider, line)); });
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "zyn-test-alarms-provider: " << e.what() << "\n";
    return 2;
  }
}
