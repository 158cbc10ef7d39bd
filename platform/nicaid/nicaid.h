// NicAid: the SmartNIC facts of this node, in place of the SmartNIC utility
// library: the SmartNIC's uuid, the uuid of the host it sits in, the node's
// persona and the SmartNIC's management address.
//
// The facts live in a small "key=value" file, RootPath(kNicAidInfoPath), one
// per line: "sn_uuid", "sn_host_uuid", "node_persona" and "sn_mgmt_ip";
// blank lines and lines starting with "#" are skipped, unknown keys ignored,
// blanks around keys and values trimmed. Most nodes have no SmartNIC and no
// such file: every answer is then empty.
//
// The file is read on every call, so a change shows at once. Stateless and
// thread-safe.
#pragma once

#include <string>

namespace zyn::NicAid {

inline constexpr const char* kNicAidInfoPath = "/etc/quorix/zyn/smartnic.conf";

// True when the file is absent (no SmartNIC) or a readable regular file;
// false, with the reason in `error` when given, otherwise.
bool Init(std::string* error = nullptr);

// The SmartNIC's uuid as seen on the SmartNIC; empty without one.
std::string GetSNUUIDOnSN();
// The uuid of the host that holds the SmartNIC; empty without one.
std::string GetSNHostUUID();
// The node's persona on the SmartNIC (for example "dpu"); empty without one.
std::string GetNodePersona();
// The SmartNIC's management address; empty without one.
std::string GetSNMgmtIPOnSN();

}  // namespace zyn::NicAid
