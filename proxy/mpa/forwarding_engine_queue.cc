/*
 * Passes events from the threads that raise them to the single agent thread that handles them,
 * through a bounded queue guarded by one recursive lock. Producers enter at SignalEvent, which
 * chooses by calling thread what a full queue means: the agent thread goes over the limit, the
 * main loop merges or refuses, and other threads wait for room. The agent thread takes entries in
 * order with GetNextEvent, which makes up an IDLE event when nothing arrives in time.
 * BindConsumerThread has to run on the agent thread first, or its own events are treated like
 * those of any other producer.
 */
#include "proxy/mpa/forwarding_engine.h"

#include <boost/thread/locks.hpp>

#include "proxy/mpa/log.h"
#include "services/provider/asio_zyn_provider.h"

namespace zyn::mpa {

namespace {

// The monotonic clock and the condition variable's own timed wait.
class SteadyQueueClock final : public ForwardingEngine::QueueClock {
 public:
  ForwardingEngine::Clock::time_point now() override { return ForwardingEngine::Clock::now(); }
  // Returns true for a timeout and false for a wakeup, which may be spurious. Callers therefore
  // test the queue again after either result.
  bool WaitUntil(boost::condition_variable_any& cv, ForwardingEngine::QueueLock& lock,
                 ForwardingEngine::Clock::time_point deadline) override {
    return cv.wait_until(lock, deadline) == boost::cv_status::timeout;
  }
};

// For these kinds HandleEvent looks only at the event itself and not at its payload, so one
// pending entry serves for several.
bool Coalescable(ForwardingEngine::Event event) {
  return event == ForwardingEngine::RESET || event == ForwardingEngine::DISCOVERY ||
         event == ForwardingEngine::CONNECTED;
}

}  // namespace

// The queue reads time and waits only through this interface, so another QueueClock can take its
// place without a change to the queue logic.
std::shared_ptr<ForwardingEngine::QueueClock> ForwardingEngine::MonotonicClock() {
  return std::make_shared<SteadyQueueClock>();
}

std::shared_ptr<ForwardingEngine::ControlEventContext::CfgUpdateContext>
ForwardingEngine::ControlEventContext::CfgUpdateContext::Create(
    const quorix::zyn::messaging::ConfigurationMsg& configuration, uint64_t sequence, Reply reply) {
  auto context = std::make_shared<CfgUpdateContext>();
  context->configuration = configuration;
  context->sequence = sequence;
  context->reply = std::move(reply);
  return context;
}

// Wraps a payload in its type tag. HandleControlEvent undoes both layers in turn: it casts the
// entry to ControlEventContext, checks the type, then casts the payload.
std::shared_ptr<ForwardingEngine::ControlEventContext> ForwardingEngine::ControlEventContext::Create(
    ControlEventType type, std::shared_ptr<SubContext> payload) {
  auto context = std::make_shared<ControlEventContext>();
  context->type = type;
  context->payload = std::move(payload);
  return context;
}

// False on every thread until BindConsumerThread has run. The acquire load pairs with the release
// store there, so consumer_ is read only after it has been fully written.
bool ForwardingEngine::OnAgentThread() const {
  return consumer_known_.load(std::memory_order_acquire) && consumer_ == boost::this_thread::get_id();
}

bool ForwardingEngine::OnMainLoop() const { return provider_.dispatcher().IsLoopThread(); }

// The first caller stays the consumer and later calls change nothing, so both Run and Dispatch can
// call it. The id must be written before the flag, since other threads read it as soon as they see
// the flag set.
void ForwardingEngine::BindConsumerThread() {
  if (consumer_known_.load(std::memory_order_acquire)) return;
  consumer_ = boost::this_thread::get_id();
  consumer_known_.store(true, std::memory_order_release);
}

// The caller must hold queue_lock_ and have settled the capacity question, as nothing is checked
// here. Waking the consumer on the step from 0 to 1 is enough, because it waits only while the
// queue is empty.
void ForwardingEngine::Append(const EventEntry& entry) {
  event_queue_.push_back(entry);
  if (event_queue_.size() == 1) queue_not_empty_.notify_one();
}

// Called with queue_lock_ held and the queue full. True means that the event was queued or is
// covered by a pending one; false means that it was dropped.
bool ForwardingEngine::CoalesceOrRefuse(const EventEntry& entry) {
  if (Coalescable(entry.first)) {
    for (const EventEntry& pending : event_queue_) {
      if (pending.first == entry.first) {
        ZYN_MPA_LOG(zyn::INFO).put("Event queue is full. Event %s already pending.", EventToString(entry.first));
        return true;
      }
    }
    // Goes past the capacity, but only when none of its kind is pending. With the three
    // coalescable kinds and one configuration update, at most four pending entries can have come
    // this way, so a capacity of 10 grows to no more than 14 through this function.
    Append(entry);
    return true;
  }
  if (entry.first == CONTROL_EVENT) {
    auto control = std::dynamic_pointer_cast<ControlEventContext>(entry.second);
    if (control && control->type == CFG_UPDATE) {
      for (EventEntry& pending : event_queue_) {
        // Most events carry a null payload. The cast then gives null, which the check of other
        // below relies on.
        auto other = std::dynamic_pointer_cast<ControlEventContext>(pending.second);
        if (pending.first == CONTROL_EVENT && other && other->type == CFG_UPDATE) {
          ZYN_MPA_LOG(zyn::INFO).put("Event queue is full. Pending configuration update replaced by a newer one.");
          // Only the payload changes, so the newer configuration keeps the older one's place in
          // the queue.
          pending.second = entry.second;
          return true;
        }
      }
      Append(entry);
      return true;
    }
  }
  ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA0109").put("Event queue is full. Failed to enqueue event.");
  return false;
}

// Returns false only if the event was not queued or merged. The agent thread is tested before the
// main loop, so its follow-up events are never refused.
bool ForwardingEngine::SignalEvent(const EventEntry& entry, uint32_t limit_s) {
  ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: Processing SignalEvent(%s)", EventToString(entry.first));
  QueueLock lock(queue_lock_);
  if (event_queue_.size() >= queue_capacity_) {
    // The consumer's own follow-up events: nothing else would drain it.
    if (OnAgentThread()) {
      Append(entry);
      return true;
    }
    // The main loop carries every connection of the node: it never waits.
    if (OnMainLoop()) return CoalesceOrRefuse(entry);
  }
  while (event_queue_.size() >= queue_capacity_) {
    const Clock::time_point deadline = clock_->now() + boost::chrono::seconds(limit_s);
    const bool timed_out = clock_->WaitUntil(queue_not_full_, lock, deadline);
    // Room may appear just as the wait times out, so a timeout alone is no failure. The loop also
    // covers a wakeup after which another producer has already taken the free place.
    if (timed_out && event_queue_.size() >= queue_capacity_) {
      ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA0109").put("Event queue is full. Failed to enqueue event.");
      return false;
    }
  }
  Append(entry);
  return true;
}

bool ForwardingEngine::SignalWithDefaultTimeout(Event event, uint32_t limit_s) {
  return SignalEvent(EventEntry(event, nullptr), limit_s);
}

void ForwardingEngine::SignalReset() {
  ZYN_MPA_LOG(zyn::DEBUG).put("ForwardingEngine: Sending RESET Signal");
  if (!SignalWithDefaultTimeout(RESET, tuning_.default_limit_s)) {
    ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:\"Failed to send RESET event to FE.\"").put("%s", "");
  }
}

void ForwardingEngine::QueueConfigUpdate(const quorix::zyn::messaging::ConfigurationMsg& configuration,
                                         uint64_t sequence, ControlEventContext::CfgUpdateContext::Reply reply) {
  auto payload = ControlEventContext::CfgUpdateContext::Create(configuration, sequence, std::move(reply));
  auto context = ControlEventContext::Create(CFG_UPDATE, payload);
  SignalEvent(EventEntry(CONTROL_EVENT, context), tuning_.default_limit_s);
}

// Always returns an event. With limit_s at 5 and nothing queued, the caller gets IDLE after about
// 5 seconds. The states rely on this to retry work that made no progress.
ForwardingEngine::EventEntry ForwardingEngine::GetNextEvent(uint32_t limit_s) {
  QueueLock lock(queue_lock_);
  while (event_queue_.empty()) {
    const Clock::time_point deadline = clock_->now() + boost::chrono::seconds(limit_s);
    const bool timed_out = clock_->WaitUntil(queue_not_empty_, lock, deadline);
    if (timed_out && event_queue_.empty()) {
      // The lock is recursive and the queue empty: IDLE goes in at once.
      SignalWithDefaultTimeout(IDLE, tuning_.default_limit_s);
    }
  }
  EventEntry entry = event_queue_.front();
  event_queue_.pop_front();
  // Signals only on the step from full to one below. With a capacity of 8 and 10 entries, the pops
  // to 9 and 8 stay silent because there is still no room, and the pop to 7 wakes a producer.
  if (event_queue_.size() == queue_capacity_ - 1) queue_not_full_.notify_one();
  return entry;
}

// Adds neither an event nor room: a woken thread checks the queue again and, if nothing has
// changed, waits on with a new deadline.
void ForwardingEngine::WakeQueueWaiters() {
  QueueLock lock(queue_lock_);
  queue_not_full_.notify_all();
  queue_not_empty_.notify_all();
}

// The count can be out of date as soon as the lock is released.
size_t ForwardingEngine::queue_size() {
  QueueLock lock(queue_lock_);
  return event_queue_.size();
}

}  // namespace zyn::mpa
