/*
 * Maps names to the endpoints that peers announce for them, with an optional default endpoint for
 * names without an entry. A lookup is either immediate, or waits with its callback until a mapping
 * arrives, its deadline passes or the resolver shuts down. Each name with an entry has its own
 * small state machine, which decides which mapping may answer and holds the waiting requests. One
 * mutex guards the entries, the default and the queue of answers. Operations fill that queue under
 * the mutex, move it to a local object and deliver it after unlocking, so callbacks can call back
 * into the resolver.
 */
#include "rpc/transport/resolver.h"

#include <algorithm>
#include <utility>

#include "rpc/wire/rpc_log.h"
#include "rpc/wire/status.h"

namespace zyn {

namespace {

boost::system::error_code Cancelled() {
  return boost::system::error_code(ECANCELED, boost::system::generic_category());
}

}  // namespace

const char* Resolver::Entry::ResolverEntryStateToCStr(State state) {
  switch (state) {
    case INIT:
      return "INIT";
    case RESOLVING:
      return "RESOLVING";
    case RESOLVED:
      return "RESOLVED";
    case CANCELLED:
      return "CANCELLED";
    case FAILED:
      return "FAILED";
  }
  return "<Resolver::Entry::State::INVALID>";
}

// Delivers, when it goes out of scope, the answers that an operation queued
// under the resolver's mutex. Declared before the lock so that it outlives it.
class Resolver::Notifier {
 public:
  // The dispatcher pointer is copied because an inline callback may destroy the resolver while
  // later answers are still to be delivered. Null means that callbacks run inline, on the thread
  // that ends the operation.
  explicit Notifier(Dispatcher* dispatcher) : dispatcher_(dispatcher) {}
  // Runs after the lock declared below the notifier has been released. The mutex is not recursive,
  // so an inline callback that called Resolve or Add with it still held would lock it twice.
  ~Notifier() { Deliver(dispatcher_, notifications_); }
  // Takes the queued answers and the deadline timers of answered requests.
  void Take(std::vector<notification>& notifications) { notifications_.swap(notifications); }
  // Keeps the timer handle until the notifier itself is destroyed, so that its destructor runs
  // outside the resolver's mutex, which the timer's handler also takes.
  void Drop(TimerHandle timer) { timers_.push_back(std::move(timer)); }

 private:
  Dispatcher* const dispatcher_;
  std::vector<notification> notifications_;
  std::vector<TimerHandle> timers_;
};

// One key's state machine. Lives in `entries_` and runs under the
// resolver's mutex.
class Resolver::EntryImpl {
 public:
  using State = Entry::State;

  // The entry starts in INIT, so on_enter is called directly: change_state would see no change and
  // return. FindOrMake's callers move the entry on under the same lock.
  EntryImpl(Resolver& resolver, std::string key) : resolver_(resolver), key_(std::move(key)) {
    ZYN_RPC_LOG(zyn::TRACE).put("%s Entry[%s] created", resolver_.name_.c_str(), key_.c_str());
    on_enter(Entry::INIT);
  }
  ~EntryImpl() { ZYN_RPC_LOG(zyn::TRACE).put("%s Entry[%s] destroyed", resolver_.name_.c_str(), key_.c_str()); }

  State state() const { return state_; }
  bool has_requests() const { return !requests_.empty(); }
  bool has_mappings() const { return !values_.empty(); }
  // Once a peer of some standing has held the name, for the entry's life,
  // only mappings of that standing or higher and the default answer for it:
  // a peer of lower standing cannot keep the name, or get it back when the
  // holder's connection goes.
  rpc::PeerStanding held() const { return held_; }
  // A default mapping carries standing NONE, so without the from_default test it could not answer
  // for a name that a peer of higher standing has held.
  bool answerable(const Mapping& m) const { return m.from_default || m.standing >= held_; }
  // The newest answerable mapping: the answer in RESOLVED.
  const Mapping& newest() const {
    // Mappings are stored in order of arrival, so the walk goes from the back. If A has the held
    // standing and B, added later, a lower one, B is skipped and A stays the answer.
    for (auto it = values_.rbegin(); it != values_.rend(); ++it) {
      if (answerable(*it)) return *it;
    }
    return values_.back();  // not reached in RESOLVED
  }
  // Tells whether the entry may stay RESOLVED: that state needs at least one answerable mapping,
  // while RESOLVING may hold only mappings that do not answer.
  bool has_answer() const {
    return std::any_of(values_.begin(), values_.end(), [this](const Mapping& m) { return answerable(m); });
  }

  // Saves the request while the name is unresolved and otherwise queues its answer at once. INIT
  // falls through on purpose: the first request turns the entry to RESOLVING and then waits there
  // like later ones.
  void request(Request request) {
    switch (state_) {
      case Entry::INIT:
        change_state(Entry::RESOLVING);
        [[fallthrough]];
      case Entry::RESOLVING:
        ZYN_RPC_LOG(zyn::DEBUG).put("%s Saving request for '%s' resolution", name(), key_.c_str());
        requests_.push_back(std::move(request));
        return;
      case Entry::RESOLVED:
        ZYN_RPC_LOG(zyn::DEBUG)
            .put("%s Request for '%s' is already resolved to '%s' - delivering", name(), key_.c_str(),
                 newest().endpoint.uri().c_str());
        // error_ is success here, because entering RESOLVED cleared it.
        resolver_.Enqueue(request.callback, key_, newest().endpoint, error_);
        return;
      case Entry::CANCELLED:
        ZYN_RPC_LOG(zyn::DEBUG).put("%s Request for '%s' is already cancelled - delivering", name(), key_.c_str());
        resolver_.Enqueue(request.callback, key_, std::nullopt, error_);
        return;
      case Entry::FAILED:
        ZYN_RPC_LOG(zyn::WARNING)
            .put("%s Request for '%s' is already failed with error %i-%s - delivering", name(), key_.c_str(),
                 error_.value(), error_.message().c_str());
        resolver_.Enqueue(request.callback, key_, std::nullopt, error_);
        return;
    }
  }

  // Records a mapping and, if it may answer, resolves the entry. A mapping of too low a standing
  // is stored too, but leaves a waiting entry in RESOLVING and a resolved one with its present
  // answer.
  void resolved(Mapping mapping, Notifier& notifier) {
    switch (state_) {
      case Entry::INIT:
      case Entry::RESOLVING: {
        // Raised before the answerable test, so a mapping that sets a new highest standing passes
        // it.
        if (mapping.standing > held_) held_ = mapping.standing;
        // Worked out before the move below, after which the mapping can no longer be read.
        const bool answers = answerable(mapping);
        if (answers) from_default_ = mapping.from_default;
        // Stored before the state change, because entering RESOLVED reads newest() for the log and
        // for the answers.
        values_.push_back(std::move(mapping));
        if (answers) change_state(Entry::RESOLVED, &notifier);
        return;
      }
      case Entry::RESOLVED: {
        // A copy, not a reference: push_back may reallocate values_, and raising held_ can change
        // which mapping newest() returns.
        const Mapping prev = newest();
        if (mapping.standing > held_) {
          held_ = mapping.standing;
          // Logged only when a peer loses the name to one of higher standing. Taking over from the
          // default is normal, and a move between peers of equal standing is logged by
          // Resolver::Add.
          if (prev.standing < held_ && !prev.from_default) {
            ZYN_RPC_LOG(zyn::WARNING)
                .put(
                    "%s Mapping for '%s' moves from %s peer '%s' to %s peer '%s'; peers of lower standing no "
                    "longer answer for it",
                    name(), key_.c_str(), rpc::PeerStandingToCStr(prev.standing), prev.endpoint.uri().c_str(),
                    rpc::PeerStandingToCStr(mapping.standing), mapping.endpoint.uri().c_str());
          }
        }
        const bool answers = answerable(mapping);
        // No answers are queued here, since no request waits in a RESOLVED entry; the new mapping
        // only changes what later lookups get.
        values_.push_back(std::move(mapping));
        if (answers) {
          ZYN_RPC_LOG(zyn::DEBUG)
              .put("%s Updating mapping from '%s' to '%s' (prev: '%s')", name(), key_.c_str(),
                   newest().endpoint.uri().c_str(), prev.endpoint.uri().c_str());
        }
        return;
      }
      case Entry::CANCELLED:
      case Entry::FAILED:
        ZYN_RPC_LOG(zyn::DEBUG)
            .put("%s Cannot resolve request for '%s' - already in %s state", name(), key_.c_str(),
                 Entry::ResolverEntryStateToCStr(state_));
        return;
    }
  }

  // Only RESOLVING has requests to answer, so in the other states this changes nothing. Shutdown
  // calls it for each entry before clearing the table.
  void cancel(const boost::system::error_code& error, Notifier& notifier) {
    switch (state_) {
      case Entry::INIT:
        return;
      case Entry::RESOLVING:
        // Set before the state change, which passes error_ on to the waiting requests.
        error_ = error;
        change_state(Entry::CANCELLED, &notifier);
        return;
      default:
        ZYN_RPC_LOG(zyn::DEBUG)
            .put("%s Cannot cancel request for '%s' (with error %i-%s) - already in %s state", name(), key_.c_str(),
                 error.value(), error.message().c_str(), Entry::ResolverEntryStateToCStr(state_));
        return;
    }
  }

  // True when the last mapping went and the entry is to be dropped.
  bool remove(const zyn::net::Endpoint& endpoint, Notifier& notifier) {
    switch (state_) {
      case Entry::INIT:
        return false;
      case Entry::RESOLVING:
        // Waiting, but it may keep mappings that do not answer.
        if (!values_.empty()) break;
        ZYN_RPC_LOG(zyn::DEBUG)
            .put("%s Cannot remove mapping for '%s' in %s state", name(), key_.c_str(),
                 Entry::ResolverEntryStateToCStr(state_));
        return false;
      case Entry::RESOLVED:
        break;
      default:
        ZYN_RPC_LOG(zyn::DEBUG)
            .put("%s Cannot remove mapping for '%s' - already in %s state", name(), key_.c_str(),
                 Entry::ResolverEntryStateToCStr(state_));
        return false;
    }
    // Takes out one mapping per call, the oldest with this endpoint. If the same endpoint was
    // added twice, the name still maps to it after one removal and needs a second.
    auto it = std::find_if(values_.begin(), values_.end(), [&](const Mapping& m) { return m.endpoint == endpoint; });
    if (it == values_.end()) {
      ZYN_RPC_LOG(zyn::DEBUG)
          .put("%s Couldn't find mapping from '%s' to '%s'", name(), key_.c_str(), endpoint.uri().c_str());
      return false;
    }
    // Must be known before the erase, and compares addresses because two mappings can have equal
    // endpoints. The state test comes first since newest() has no answer to give in RESOLVING.
    const bool was_newest = state_ == Entry::RESOLVED && &*it == &newest();
    values_.erase(it);
    return AfterErase(was_newest, endpoint, notifier);
  }

  // Withdraws the mappings that came from the default value. True when none
  // is left and the entry is to be dropped.
  bool remove_default_mappings(Notifier& notifier) {
    // An entry with a default mapping is RESOLVED, because such a mapping is always answerable; in
    // the other states there is nothing to withdraw.
    if (state_ != Entry::RESOLVED) return false;
    // Copied, because the erase below would leave a reference into values_ dangling.
    const zyn::net::Endpoint prev = newest().endpoint;
    const bool newest_from_default = newest().from_default;
    // remove_if keeps the order of the remaining mappings, on which newest() depends.
    values_.erase(std::remove_if(values_.begin(), values_.end(), [](const Mapping& m) { return m.from_default; }),
                  values_.end());
    from_default_ = false;
    return AfterErase(newest_from_default, prev, notifier);
  }

  // Takes out the request `id`; false when it is not waiting here.
  bool withdraw(uint64_t id, Request& out) {
    // A request that was already answered has left requests_, so a deadline that fires late finds
    // nothing and the callback is not called a second time.
    auto it = std::find_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.id == id; });
    if (it == requests_.end()) return false;
    out = std::move(*it);
    requests_.erase(it);
    return true;
  }

 private:
  // Settles the entry after mappings went. It keeps waiting if requests are queued, ends if
  // nothing is left, returns to RESOLVING if only unanswerable mappings remain, and otherwise
  // stays as it is. True tells the caller to erase the entry.
  bool AfterErase(bool was_newest, const zyn::net::Endpoint& removed, Notifier& notifier) {
    // Possible only in RESOLVING, as a RESOLVED entry has no requests. Dropping the entry here
    // would lose their callbacks unanswered.
    if (values_.empty() && !requests_.empty()) {
      // Requests wait here, for a peer of the holder's standing or the
      // default; the entry keeps them and what it remembers.
      return false;
    }
    if (values_.empty()) {
      // No request is waiting at this point, so the change to CANCELLED answers nobody; the entry
      // is about to be erased.
      error_ = Cancelled();
      change_state(Entry::CANCELLED, &notifier);
      return true;
    }
    if (state_ == Entry::RESOLVED && !has_answer()) {
      // Only mappings of peers of lower standing than the holder's are left:
      // the name waits for a peer of that standing (or the default) again.
      ZYN_RPC_LOG(zyn::DEBUG)
          .put("%s No mapping left for '%s' that may answer for it after '%s' - waiting", name(), key_.c_str(),
               removed.uri().c_str());
      // held_ is not lowered. If a verified peer leaves and one of lower standing remains, new
      // requests are saved rather than answered with the remaining endpoint.
      change_state(Entry::RESOLVING, &notifier);
      return false;
    }
    if (was_newest) {
      ZYN_RPC_LOG(zyn::DEBUG)
          .put("%s Updating mapping from '%s' to '%s' (prev: '%s')", name(), key_.c_str(),
               newest().endpoint.uri().c_str(), removed.uri().c_str());
    }
    return false;
  }

  const char* name() const { return resolver_.name_.c_str(); }

  // Callers set values_ and error_ first, because entering a final state queues the answers from
  // them at once. The notifier may be left out only for states that answer nobody, as in the step
  // from INIT to RESOLVING.
  void change_state(State next, Notifier* notifier = nullptr) {
    const char* to = Entry::ResolverEntryStateToCStr(next);
    if (next == state_) {
      ZYN_RPC_LOG(zyn::DEBUG).put("%s Entry[%s] won't change state to %s - already there", name(), key_.c_str(), to);
      return;
    }
    const char* from = Entry::ResolverEntryStateToCStr(state_);
    ZYN_RPC_LOG(zyn::TRACE).put("%s Entry[%s] exiting %s state", name(), key_.c_str(), from);
    ZYN_RPC_LOG(zyn::TRACE).put("%s Entry[%s] changing state %s to %s", name(), key_.c_str(), from, to);
    state_ = next;
    on_enter(next, notifier);
  }

  void on_enter(State state, Notifier* notifier = nullptr) {
    ZYN_RPC_LOG(zyn::TRACE)
        .put("%s Entry[%s] entering %s state", name(), key_.c_str(), Entry::ResolverEntryStateToCStr(state));
    switch (state) {
      // Returns before notify, so going back to RESOLVING answers no one.
      case Entry::INIT:
      case Entry::RESOLVING:
        return;
      case Entry::RESOLVED:
        ZYN_RPC_LOG(zyn::DEBUG)
            .put("%s Resolved from '%s' to '%s'", name(), key_.c_str(), newest().endpoint.uri().c_str());
        // Cleared before notify below, so waiting requests see success instead of the initial
        // EINVAL.
        error_ = boost::system::error_code();
        break;
      case Entry::CANCELLED:
        ZYN_RPC_LOG(zyn::DEBUG)
            .put("%s Canceled resolution of '%s' with error %i-%s", name(), key_.c_str(), error_.value(),
                 error_.message().c_str());
        break;
      case Entry::FAILED:
        ZYN_RPC_LOG(zyn::DEBUG)
            .put("%s Failed to resolve '%s' with error  %i-%s", name(), key_.c_str(), error_.value(),
                 error_.message().c_str());
        break;
    }
    if (notifier) notify(*notifier);
  }

  // Queues an answer for each waiting request and empties the list, which is why a request is
  // answered once. The callbacks themselves run later, when the notifier is destroyed.
  void notify(Notifier& notifier) {
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s Fulfill %zu request(s) for '%s' with status %i-%s", name(), requests_.size(), key_.c_str(),
             error_.value(), error_.message().c_str());
    std::optional<zyn::net::Endpoint> answer;
    if (!values_.empty()) answer = newest().endpoint;
    for (Request& request : requests_) {
      resolver_.Enqueue(request.callback, key_, answer, error_);
      // Moved out because clear() below would otherwise destroy the timer handles under the mutex.
      notifier.Drop(std::move(request.deadline));
    }
    requests_.clear();
  }

  Resolver& resolver_;
  const std::string key_;
  State state_ = Entry::INIT;
  // In order of arrival, including mappings that may not answer; the order decides which one is
  // newest.
  std::vector<Mapping> values_;
  bool from_default_ = false;
  // The highest standing seen from a peer. It only rises, and is forgotten when the entry is
  // erased, so a name announced afresh starts again at NONE.
  rpc::PeerStanding held_ = rpc::PeerStanding::NONE;
  boost::system::error_code error_{EINVAL, boost::system::generic_category()};
  // Non-empty only in RESOLVING; entering RESOLVED or CANCELLED empties it.
  std::vector<Request> requests_;
};

Resolver::Resolver(std::string name, boost::system::error_code shutdown_error, Dispatcher* dispatcher,
                   TimerFactory& timers)
    : name_(std::move(name)),
      shutdown_error_(shutdown_error),
      dispatcher_(dispatcher),
      timers_(timers),
      guard_(std::make_shared<Guard>()) {
  // Timer handlers reach the resolver through this pointer and hold the guard weakly, so a pending
  // deadline does not keep the resolver alive or touch it once it is gone.
  guard_->resolver = this;
}

// Waits for a time-out handler that is inside the guard's mutex, then clears the pointer so that
// later ones return early. It does not answer waiting requests; Shutdown does.
Resolver::~Resolver() {
  std::lock_guard<std::mutex> lock(guard_->mutex);
  guard_->resolver = nullptr;
}

// Call with mutex_ held. Copies everything, since the entry and the request may be gone when the
// answer is delivered.
void Resolver::Enqueue(const Callback& callback, const std::string& key, const std::optional<zyn::net::Endpoint>& value,
                       const boost::system::error_code& error) {
  notifications_.push_back(notification{callback, key, value, error});
}

// Call without mutex_ held. Answers go out in the order they were queued, and empty callbacks are
// skipped.
void Resolver::Deliver(Dispatcher* dispatcher, std::vector<notification>& notifications) {
  for (notification& n : notifications) {
    if (!n.callback) continue;
    if (dispatcher) {
      // The posted function owns its notification, because it may run after the vector has been
      // cleared.
      dispatcher->Post([n = std::move(n)] { n.callback(n.key, n.value, n.error); });
    } else {
      n.callback(n.key, n.value, n.error);
    }
  }
  notifications.clear();
}

// Call with mutex_ held. A new entry is in INIT and the caller must give it a request or a mapping
// straight away.
Resolver::EntryPtr Resolver::FindOrMake(const std::string& key) {
  auto it = entries_.find(key);
  if (it != entries_.end()) return it->second;
  EntryPtr entry = std::make_shared<EntryImpl>(*this, key);
  entries_.emplace(key, entry);
  return entry;
}

// Never creates an entry or waits, so it has no answers to deliver and needs no notifier.
std::optional<zyn::net::Endpoint> Resolver::TryGet(const std::string& key) {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Trying to get '%s'", name_.c_str(), key.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  if (inactive_) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Inactive - failing lookup for '%s'", name_.c_str(), key.c_str());
    return std::nullopt;
  }
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    if (it->second->state() == Entry::RESOLVED) {
      // The reference points into the entry; the returned copy is made before the lock is
      // released.
      const zyn::net::Endpoint& value = it->second->newest().endpoint;
      ZYN_RPC_LOG(zyn::DEBUG).put("%s Returning '%s' for '%s'", name_.c_str(), value.uri().c_str(), key.c_str());
      return value;
    }
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Returning <none> - entry for '%s' is not resolved", name_.c_str(), key.c_str());
    return std::nullopt;
  }
  // The default serves only names without an entry here; an entry answers through its own
  // mappings, which may include the default.
  if (default_) {
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s Returning default value '%s' for '%s'", name_.c_str(), default_->uri().c_str(), key.c_str());
    return default_;
  }
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Returning <none> - entry for '%s' is not found", name_.c_str(), key.c_str());
  return std::nullopt;
}

void Resolver::Resolve(const std::string& key, Callback callback, std::optional<std::chrono::milliseconds> deadline) {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Trying to resolve '%s'", name_.c_str(), key.c_str());
  Notifier notifier(dispatcher_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (inactive_) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Inactive - failing request for '%s'", name_.c_str(), key.c_str());
    Enqueue(callback, key, std::nullopt, shutdown_error_);
  } else if (default_ && entries_.find(key) == entries_.end()) {
    // Answered without making an entry, so the name keeps following the default: once it is
    // removed, the next lookup waits or fails like any other.
    Enqueue(callback, key, default_, boost::system::error_code());
  } else {
    EntryPtr entry = FindOrMake(key);
    Request request;
    // The deadline's handler finds its request by this id, as several requests may wait for the
    // same key.
    request.id = next_request_id_++;
    request.callback = std::move(callback);
    const Entry::State state = entry->state();
    // Only a request that will wait needs a timer. INIT counts, because request() below moves the
    // entry to RESOLVING.
    if (deadline && (state == Entry::INIT || state == Entry::RESOLVING)) {
      // A deadline in the past becomes zero: 250 ms gives 250000000 ns, while -5 ms gives 0.
      const int64_t delay_ns =
          std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline).count());
      // The handler takes mutex_, which is held here, so Schedule must not run it inline. If it
      // fires on another thread at once, it blocks until the request has been saved below.
      request.deadline = timers_.Schedule(delay_ns, [guard = std::weak_ptr<Guard>(guard_), name = name_, key,
                                                     id = request.id] { RequestTimeout_(guard, name, key, id); });
    }
    entry->request(std::move(request));
  }
  notifier.Take(notifications_);
}

void Resolver::RequestTimeout_(const std::weak_ptr<Guard>& guard, const std::string& name, const std::string& key,
                               uint64_t request_id) {
  // Holding the guard keeps its mutex alive even if the resolver is destroyed meanwhile; the
  // pointer inside must still be tested, as the destructor may already have cleared it.
  std::shared_ptr<Guard> alive = guard.lock();
  if (!alive) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Ignoring request time-out for '%s' - already destroyed", name.c_str(), key.c_str());
    return;
  }
  Dispatcher* dispatcher = nullptr;
  std::vector<notification> answers;
  TimerHandle timer;
  {
    // Held while the resolver is used, so its destructor cannot finish in between. The order is
    // the guard's mutex first, then the resolver's.
    std::lock_guard<std::mutex> guard_lock(alive->mutex);
    Resolver* resolver = alive->resolver;
    if (!resolver) {
      ZYN_RPC_LOG(zyn::DEBUG)
          .put("%s Ignoring request time-out for '%s' - already destroyed", name.c_str(), key.c_str());
      return;
    }
    dispatcher = resolver->dispatcher_;
    std::lock_guard<std::mutex> lock(resolver->mutex_);
    auto it = resolver->entries_.find(key);
    if (it == resolver->entries_.end()) return;
    Request request;
    // False when the request was answered between the timer firing and the lock being taken.
    if (!it->second->withdraw(request_id, request)) return;
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Request for '%s' timed out - withdrawing it", name.c_str(), key.c_str());
    resolver->Enqueue(request.callback, key, std::nullopt,
                      zyn::rpc::error::make_error_code(zyn::rpc::error::timed_out));
    // Moved to the outer scope so that the handle is destroyed after both locks are released.
    timer = std::move(request.deadline);
    // A name nobody announced leaves no entry behind once nobody waits for it.
    if (it->second->state() == Entry::RESOLVING && !it->second->has_requests() && !it->second->has_mappings()) {
      resolver->entries_.erase(it);
    }
    answers.swap(resolver->notifications_);
  }
  // Delivered without either lock: an inline callback may destroy the resolver.
  Deliver(dispatcher, answers);
}

// True only if the mapping was accepted as one that may answer. False after shutdown, and also for
// a refused mapping, which is nevertheless stored and must still be removed with RemoveMapping.
bool Resolver::Add(const std::string& key, const zyn::net::Endpoint& endpoint, rpc::PeerStanding standing) {
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s Adding mapping from '%s' to '%s'", name_.c_str(), key.c_str(), endpoint.uri().c_str());
  Notifier notifier(dispatcher_);
  std::lock_guard<std::mutex> lock(mutex_);
  bool added = false;
  if (inactive_) {
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s Inactive - ignoring mapping update from '%s' to '%s'", name_.c_str(), key.c_str(),
             endpoint.uri().c_str());
  } else {
    EntryPtr entry = FindOrMake(key);
    if (standing < entry->held()) {
      // Kept, so that the entry lives as long as a claimant is connected,
      // but never answered. The caller reports the refusal.
      ZYN_RPC_LOG(zyn::DEBUG)
          .put("%s Refusing mapping from '%s' to %s peer '%s' - the name is held by a %s peer", name_.c_str(),
               key.c_str(), rpc::PeerStandingToCStr(standing), endpoint.uri().c_str(),
               rpc::PeerStandingToCStr(entry->held()));
      entry->resolved(Mapping{endpoint, standing, false}, notifier);
      notifier.Take(notifications_);
      return false;
    }
    if (entry->state() == Entry::RESOLVED) {
      const Mapping& holder = entry->newest();
      // A warning for two peers of equal standing announcing different endpoints; the later one
      // wins. Announcing the same endpoint again or replacing the default is not reported.
      if (!holder.from_default && holder.standing == standing && holder.endpoint != endpoint) {
        ZYN_RPC_LOG(zyn::WARNING)
            .put("%s Mapping for '%s' moves from '%s' to '%s'", name_.c_str(), key.c_str(),
                 holder.endpoint.uri().c_str(), endpoint.uri().c_str());
      }
    }
    entry->resolved(Mapping{endpoint, standing, false}, notifier);
    added = true;
  }
  notifier.Take(notifications_);
  return added;
}

// Needs no test for inactive_: Shutdown empties the table, so a late removal finds no entry.
void Resolver::RemoveMapping(const std::string& key, const zyn::net::Endpoint& endpoint) {
  ZYN_RPC_LOG(zyn::DEBUG)
      .put("%s Removing mapping from '%s' to '%s'", name_.c_str(), key.c_str(), endpoint.uri().c_str());
  Notifier notifier(dispatcher_);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s No entry '%s'", name_.c_str(), key.c_str());
  } else if (it->second->remove(endpoint, notifier)) {
    entries_.erase(it);
  } else if (default_ && it->second->state() == Entry::RESOLVING) {
    // No peer answers for the name any more: the default does, as for a
    // name nobody announced.
    it->second->resolved(Mapping{*default_, rpc::PeerStanding::NONE, true}, notifier);
  }
  notifier.Take(notifications_);
}

void Resolver::AddDefault(const zyn::net::Endpoint& endpoint) {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Adding default mapping to '%s'", name_.c_str(), endpoint.uri().c_str());
  Notifier notifier(dispatcher_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (inactive_) {
    ZYN_RPC_LOG(zyn::DEBUG)
        .put("%s Inactive - ignoring default mapping update to '%s'", name_.c_str(), endpoint.uri().c_str());
  } else {
    default_ = endpoint;
    // Only entries that wait take the default; resolved ones keep their answer. Callbacks are
    // merely queued, so none can change entries_ during the loop.
    for (auto& [key, entry] : entries_) {
      if (entry->state() == Entry::RESOLVING)
        entry->resolved(Mapping{endpoint, rpc::PeerStanding::NONE, true}, notifier);
    }
  }
  notifier.Take(notifications_);
}

void Resolver::RemoveDefault() {
  ZYN_RPC_LOG(zyn::DEBUG).put("%s Removing default mapping", name_.c_str());
  Notifier notifier(dispatcher_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (inactive_) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Inactive - ignoring default mapping update", name_.c_str());
  } else if (default_) {
    default_.reset();
    // Entries resolved through the default lose those mappings; one that a
    // peer announced since stays.
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second->remove_default_mappings(notifier)) {
        // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  notifier.Take(notifications_);
}

// Ends the resolver for good: waiting requests get shutdown_error_, and later calls to Resolve are
// answered with the same error. A second call does nothing.
void Resolver::Shutdown() {
  Notifier notifier(dispatcher_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (inactive_) {
    ZYN_RPC_LOG(zyn::DEBUG).put("%s Already shutdown", name_.c_str());
    return;
  }
  ZYN_RPC_LOG(zyn::INFO).put("%s Shutting down - removing all requests", name_.c_str());
  inactive_ = true;
  // Cancelled before the table is cleared, since destroying the entries alone would drop their
  // requests without an answer.
  for (auto& [key, entry] : entries_) entry->cancel(shutdown_error_, notifier);
  entries_.clear();
  notifier.Take(notifications_);
}

}  // namespace zyn

namespace zyn::rpc {

// The words are chosen to stand before "peer" in the log messages above.
const char* PeerStandingToCStr(PeerStanding standing) {
  switch (standing) {
    case PeerStanding::NONE:
      return "accepted";
    case PeerStanding::DIALLED:
      return "dialled";
    case PeerStanding::VERIFIED:
      return "verified";
  }
  return "<PeerStanding::INVALID>";
}

}  // namespace zyn::rpc
