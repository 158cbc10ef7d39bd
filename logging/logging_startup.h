// Logging start-up: fills the process-wide logging state of zyn::Logger
// (dictionaries, process level, node type) and points the syslog sink at its
// socket. Runs once during static initialisation with the default options;
// tests call it again with their own paths.
//
// Not thread-safe: it writes state that records read without a lock, so it
// runs before other threads log.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>

#include "logging/syslog_sink.h"
#include "platform/root/root_path.h"

namespace zyn::logging {

// Where start-up reads its inputs and sends its lines. The fixed paths (the
// syslog socket too) are placed under ZYN_ROOT when it is set.
struct LoggingOptions {
  std::string issue_file = RootPath("/etc/zyn_issue");
  std::string structured_data_file = RootPath("/opt/quorix/zyn-common/logging/structured-data.txt");
  std::string message_ids_file = RootPath("/opt/quorix/zyn-common/logging/message-ids.txt");
  std::string syslog_socket = RootPath(kDefaultSyslogSocket);
  std::chrono::milliseconds syslog_send_timeout = kDefaultSyslogSendTimeout;
};

// Configures the syslog sink, loads the message-id and structured-data
// dictionaries, applies ZYN_LOG_LEVEL, reads the node type from the issue
// file and checks ZYN_SYSLOG_METHOD, sending its messages to syslog.
void InitLogging(const LoggingOptions& options = LoggingOptions());

// The node type of the issue file's last valid "node-type" line; "zyn-kvo"
// when the file cannot be opened or has no such line.
std::string ReadNodeType(const std::string& issue_file);

// Replaces `dictionary` with the structured-data file's keys and values; an
// unreadable file leaves it empty.
void LoadStructuredData(const std::string& path, std::map<std::string, std::set<std::string>>& dictionary);

// Replaces `ids` with the message-id file's ids; an unreadable file leaves it
// empty.
void LoadMessageIds(const std::string& path, std::set<std::string>& ids);

}  // namespace zyn::logging
