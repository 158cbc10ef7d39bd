// Descriptors that listeners leave to the process itself, and the pause of
// a listener that cannot take a connection for lack of them.
//
// Descriptors are handed out lowest first (accept, socket, open and dup all
// take the lowest free number), so the lowest free descriptor shows how near
// the process is to its limit (the soft RLIMIT_NOFILE). A listener takes a
// peer's connection only while that number lies below the limit minus the
// reserve; the rest serves the process's own needs (its command socket's
// connections, redialling its peers, its files), so a flood of peers stops
// at the listeners before the process itself runs short.
//
// Thread-safety: the functions may be called from any thread; one
// AcceptPause belongs to one listener and is used on its thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

namespace zyn::net {

// Descriptors kept free below a soft limit of `limit`: an eighth of it, at
// least 8 and at most 64.
uint64_t DescriptorReserve(uint64_t limit);

// Why a peer's connection may not take a descriptor now: empty when it may,
// otherwise the reason for a log line (no descriptor free at all, or only
// the reserve left). Finds the lowest free descriptor by duplicating `fd`
// (any open descriptor) and closing the copy.
std::string DescriptorShortage(int fd);

// Whether descriptor `fd`, just taken for a peer, lies in the reserve.
bool InDescriptorReserve(int fd);

// Whether an accept failed for lack of descriptors or of socket memory
// (EMFILE, ENFILE, ENOBUFS, ENOMEM): a condition that lasts until something
// closes, so accepting again at once would only spin.
bool IsDescriptorShortage(const boost::system::error_code& ec);

// The episodes of one listener's pauses: an episode begins with the first
// connection refused for lack of descriptors and ends with the next one
// taken. Its owner logs the beginning once and the end with the count.
class AcceptPause {
 public:
  // How long a paused listener waits before it looks again.
  static constexpr std::chrono::milliseconds kRetryDelay{100};

  struct Episode {
    uint64_t refusals = 0;  // connections waiting that could not be taken
    std::chrono::milliseconds length{0};
  };

  // Counts one refusal; true when it begins an episode.
  bool Refuse();
  // Ends the episode in progress and gives it; refusals 0 when none was.
  Episode Resume();
  bool paused() const { return refusals_ != 0; }

 private:
  uint64_t refusals_ = 0;
  std::chrono::steady_clock::time_point since_;
};

}  // namespace zyn::net
