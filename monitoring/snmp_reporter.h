// zyn::monitoring::SnmpReporter: the reporter that turns each raise or
// clear into an SNMP trap file for the node's SNMP agent, then wakes the
// agent with the byte "N" on its control socket.
//
// A trap file is one field per line: "." + enterprise, "6", the specific
// number (the event's notification OID split at its last ".0."), then the
// bindings "." OID "|" type "|" value (type "100" time stamp, "2" integer,
// "4" string): time stamp, feature id, event type, severity, node uuid,
// node type, entity, one per context member that has a varbind, and ";".
// Control characters in a value are written as blanks, so a value can never
// start a line of its own.
//
// The file is written as NAME.tmp (created exclusively, never through a
// symlink, every write checked, synced) and renamed to NAME.trp without
// replacing an existing file. NAME is D_6_S_32473_SOURCE_SNUUID with D the
// microseconds since 1400-01-01 00:00:00 UTC; when NAME is taken D steps by
// one microsecond until it is free.
//
// Report runs on the reporting worker only, one event at a time; the
// reporter has no lock. The NodeInfoHelper must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "monitoring/node_info_helper.h"
#include "monitoring/reported_event.h"

namespace zyn::monitoring {

inline constexpr const char* kVarbindsPath = "/opt/quorix/zyn-monitoring/python/zyn_monitoring/varbinds.json";
inline constexpr const char* kSnmpSpoolDir = "/var/spool/snmp/";
inline constexpr const char* kSnmpControlSocket = "/var/run/snmp.ctl";

class SnmpReporter : public Reporter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Paths given whole (the event source places the fixed ones under
  // ZYN_ROOT). `spool_dir` ends in "/".
  struct Options {
    std::string varbinds_path;
    std::string spool_dir;
    std::string control_socket;
    std::string issue_file;
    Clock clock;  // the system clock when empty
  };

  // The fixed paths under ZYN_ROOT and the system clock.
  static Options DefaultOptions();

  SnmpReporter(NodeInfoHelper& node_info, Options options);
  ~SnmpReporter() override;

  // Loads the varbind map, then initialises the SmartNIC utility; the
  // utility's result.
  bool Init();
  bool LoadVarbinds();
  // The node-type number ("0" to "6") from the issue file, "-1" unknown.
  std::string GetNodeTypeId();

  // False when traps are off for the event type, the varbinds did not load,
  // the spool directory is missing, or building the trap failed.
  bool Report(ReportedEventPtr& event) override;

  // Builds the trap text for `event` at `when` and its file name (without
  // extension, D taken from `when`); nothing when no trap is to be sent
  // (unknown severity, empty node uuid).
  struct Trap {
    std::string text;
    std::string specific;
    int64_t micros_since_1400 = 0;
  };
  std::optional<Trap> BuildTrap(const ReportedEvent& event, std::chrono::system_clock::time_point when);
  // The file name (without extension) of a trap of `source_id` at `micros`
  // on the SmartNIC `sn_uuid`.
  std::string FileName(int64_t micros, const std::string& specific, const std::string& source_id,
                       const std::string& sn_uuid) const;
  // Empty, or a uuid in its 8-4-4-4-12 hexadecimal form.
  static bool IsSmartNicUuid(const std::string& text);
  // Letters, digits, '_', '-' and '.' only: a part of a name that stays one
  // file inside the spool directory.
  static bool IsNamePart(const std::string& text);

  // Writes the trap as `.tmp` and moves it to a free `.trp` name, stepping
  // D; the final name (without extension) in `written`. False, and no file
  // left, on any failure.
  bool WriteToTrpFile(int64_t micros, const std::string& specific, const std::string& source_id,
                      const std::string& text, std::string* written = nullptr);
  // Sends "N" to the agent's control socket.
  void TriggerSnmpTrap();

  // Microseconds from 1400-01-01 00:00:00 UTC to `when`.
  static int64_t MicrosSince1400(std::chrono::system_clock::time_point when);
  // `value` with every control character turned into a blank.
  static std::string Sanitise(const std::string& value);
  // The number of a severity word, -1 when it has none.
  static int SeverityNumber(const std::string& severity);

 private:
  void ReportImpl(const ReportedEventPtr& event);

  std::unordered_map<std::string, std::string> varbinds_;
  NodeInfoHelper& node_info_;
  const Options options_;
  std::string node_type_id_;
  bool varbinds_loaded_ = false;
  std::chrono::system_clock::time_point last_spool_warning_time_{};
};

}  // namespace zyn::monitoring
