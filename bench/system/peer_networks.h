// zyn::system::soak::PeerNetworks: the soak's peers in network namespaces of
// their own, so that one of them can be cut off from the node while it keeps
// running. Each role gets a namespace "zsoak-<pid>-<n>" joined to the
// caller's namespace (the daemon's) by a veth pair, the caller's end
// 10.231.<n>.1/24, the peer's 10.231.<n>.2. An nftables table "zsoak" in the
// caller's namespace drops every packet to or from the addresses in its set
// "cut": Cut and Mend add and remove a peer's address, so connections stall
// (nothing is reset) until the peer is mended or a keep-alive gives up.
//
// Needs CAP_NET_ADMIN, the ip command and nft. The constructor throws when a
// step fails; the destructor removes the table and the namespaces (the veth
// pairs go with them). Namespaces left by a soak that did not end (its pid
// gone) are removed at construction. One thread uses a PeerNetworks.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zyn::system::soak {

class PeerNetworks {
 public:
  explicit PeerNetworks(const std::vector<std::string>& roles);
  ~PeerNetworks();
  PeerNetworks(const PeerNetworks&) = delete;
  PeerNetworks& operator=(const PeerNetworks&) = delete;

  bool Has(const std::string& role) const { return index_.count(role) != 0; }
  // The argv prefix that runs a program in the role's namespace.
  std::vector<std::string> LaunchPrefix(const std::string& role) const;
  // The address the role's peer listens on (and the daemon dials).
  std::string PeerAddress(const std::string& role) const;
  // Drops every packet between the node and the role's peer; Mend lets them
  // through again. False when nft refused.
  bool Cut(const std::string& role);
  bool Mend(const std::string& role);

 private:
  void Cleanup();
  std::string Namespace(int index) const;
  int IndexOf(const std::string& role) const;

  const std::string prefix_;
  std::map<std::string, int> index_;
  std::vector<std::string> created_;
  bool table_ = false;
};

}  // namespace zyn::system::soak
