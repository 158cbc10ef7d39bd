/*
 * Runs the engine's state machine on the agent thread: Run queues START, then Dispatch takes one
 * event at a time and HandleEvent picks the action by state and event. The normal path is INIT,
 * PENDING, WAIT, RDY, driven by START, DISCOVERY and CONNECTED. RESET or ERROR in WAIT or RDY
 * leads to RCVY, where CLEANUP stops the running parts and returns to INIT. A handler does not
 * call the next step but queues its event, so events already waiting are seen first, possibly in a
 * state that no longer wants them. TERM leads to FIN, which ends the loop; state_ is guarded by
 * state_lock_, separate from the queue's lock.
 */
#include "proxy/mpa/forwarding_engine.h"

#include <exception>

#include <boost/thread/locks.hpp>

#include "proxy/mpa/log.h"
#include "proxy/mpa/messaging_client_service.h"

namespace zyn::mpa {

// Takes a plain number, so a value outside the enum still gets a printable text. The result is a
// literal that callers can hand to the log and need not free.
const char* ForwardingEngine::StateToString(uint32_t state) {
  switch (state) {
    case INIT:
      return "INIT";
    case PENDING:
      return "PENDING";
    case WAIT:
      return "WAIT";
    case RDY:
      return "RDY";
    case FIN:
      return "FIN";
    case BUSY:
      return "BUSY";
    case RCVY:
      return "RCVY";
  }
  return "Unknown State";
}

const char* ForwardingEngine::EventToString(uint32_t event) {
  switch (event) {
    case INVALID:
      return "INVALID";
    case START:
      return "START";
    case DISCOVERY:
      return "DISCOVERY";
    case CONNECTED:
      return "CONNECTED";
    case TERM:
      return "TERM";
    case IDLE:
      return "IDLE";
    case ERROR:
      return "ERROR";
    case CLEANUP:
      return "CLEANUP";
    case RESET:
      return "RESET";
    case CONTROL_EVENT:
      return "CONTROL_EVENT";
  }
  return "Unknown Event";
}

// Binding comes first so that START, and whatever Init may signal from this thread, counts as the
// consumer's own and cannot block on a full queue. The call returns only when Dispatch ends; false
// means that START was not queued.
bool ForwardingEngine::Run() {
  BindConsumerThread();
  Init();
  if (!SignalWithDefaultTimeout(START, tuning_.default_limit_s)) return false;
  Dispatch();
  return true;
}

// Returns a snapshot: the lock is released on return, so the state may change afterwards. BUSY
// reports that the lock was not obtained and is not stored here. A limit_s of 3 waits 3000 ms,
// while 10 takes the tuned limit.
ForwardingEngine::State ForwardingEngine::LockState(uint32_t limit_s) {
  // Every caller passes 10 s; the tuning shortens it for tests.
  const auto limit = limit_s == 10 ? tuning_.state_lock_limit : std::chrono::milliseconds(limit_s * 1000LL);
  boost::unique_lock<boost::recursive_timed_mutex> lock(state_lock_, boost::defer_lock);
  if (!lock.try_lock_for(boost::chrono::milliseconds(limit.count()))) {
    ZYN_MPA_LOG(zyn::WARNING).put("Unable to acquire state lock in %u secs. Returning BUSY state", limit_s);
    return BUSY;
  }
  return state_;
}

// Waits for the lock without a limit, unlike LockState. Reading the old state and writing the new
// one under one lock keeps the logged transition true, and logging after the block keeps the lock
// short.
ForwardingEngine::State ForwardingEngine::SetState(State state, State& old_state) {
  {
    boost::lock_guard<boost::recursive_timed_mutex> lock(state_lock_);
    old_state = state_;
    state_ = state;
  }
  ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: State transition '%s' -> '%s'", StateToString(old_state),
                             StateToString(state));
  return state;
}

// The state changes before CLEANUP is queued, because only RCVY acts on that event. Events already
// in the queue are handled in RCVY before it.
ForwardingEngine::State ForwardingEngine::EnterRecovery(State& old_state, uint32_t limit_s) {
  SetState(RCVY, old_state);
  SignalWithDefaultTimeout(CLEANUP, limit_s);
  return RCVY;
}

void ForwardingEngine::UnexpectedEvent(Event event) {
  const State state = LockState(10);
  // The connection callbacks raise these for the state they saw; a second
  // hub coming up (or going) while the engine attaches leaves one queued
  // behind a transition that already did its work.
  if (event == DISCOVERY || event == CONNECTED || event == RESET) {
    ZYN_MPA_LOG(zyn::INFO).put("Stale event %s at state %s ignored", EventToString(event), StateToString(state));
    return;
  }
  ZYN_MPA_LOG(zyn::ERROR)
      .tag("errorCode:MPA0010")
      .put("Unexpected event %s at state %s", EventToString(event), StateToString(state));
}

// Only marks the end. Dispatch sees FIN after the current event and returns, leaving later entries
// in the queue.
void ForwardingEngine::Terminate(const std::string& reason) {
  boost::lock_guard<boost::recursive_timed_mutex> lock(state_lock_);
  ZYN_MPA_LOG(zyn::INFO).put("%s (current state: %d). Terminating mpa", reason.c_str(), static_cast<int>(state_));
  state_ = FIN;
}

void ForwardingEngine::Dispatch() {
  BindConsumerThread();
  {
    boost::lock_guard<boost::recursive_timed_mutex> lock(state_lock_);
    // An engine already in FIN must not wait for an event.
    if (state_ == FIN) return;
  }
  try {
    for (;;) {
      EventEntry entry = GetNextEvent(tuning_.default_limit_s);
      const State next = HandleEvent(entry);
      ZYN_MPA_LOG(zyn::DEBUG)
          .put("Got event %s, Complete transition to %s", EventToString(entry.first), StateToString(next));
      // Drops this reference to the payload before the state lock is taken, so if it is the last
      // one, the payload's destructor does not run under that lock.
      entry.second.reset();
      boost::lock_guard<boost::recursive_timed_mutex> lock(state_lock_);
      if (state_ == FIN) return;
    }
  } catch (const std::exception& e) {
    // An exception from a handler ends the loop instead of reaching the caller; no further events
    // are taken.
    ZYN_MPA_LOG(zyn::ERROR)
        .tag("errorCode:MPA0101")
        .put("Fatal generic exception caught in ForwardingEngine: %s. Stopping ForwardingEngine", e.what());
  }
}

// No state lock is held while an action runs, so other threads can still read the state during a
// slow one. Dispatch only logs the returned state; whether the loop ends depends on state_.
ForwardingEngine::State ForwardingEngine::HandleEvent(const EventEntry& entry) {
  const State state = LockState(10);
  const Event event = entry.first;
  // Control events are handled alike in every state and cause no transition here, so they are
  // taken out before the state switch.
  if (event == CONTROL_EVENT) {
    HandleControlEvent(entry);
    return state;
  }
  const uint32_t limit = tuning_.default_limit_s;
  State old_state = state;
  switch (state) {
    case INIT:
      switch (event) {
        case START: {
          auto cluster = aph_config_manager_ ? aph_config_manager_->GetCluster() : nullptr;
          if (!cluster || cluster->GetMemberCount() == 0) {
            ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA1046").put("ForwardingEngine: No APHs found in the aph config");
            // Nothing is queued here. The next IDLE raises START again, so the configuration is
            // checked anew after each quiet period.
            return INIT;
          }
          if (ActionStart()) {
            ZYN_MPA_LOG(zyn::INFO).put(
                "ForwardingEngine: ActionStart() succeeded. Move to PENDING state and raise DISCOVERY event.");
            SetState(PENDING, old_state);
            SignalWithDefaultTimeout(DISCOVERY, limit);
          } else {
            // Moves on without DISCOVERY when ActionStart fails; the next IDLE in PENDING raises
            // it, which delays the attempt by one quiet period.
            SetState(PENDING, old_state);
          }
          return PENDING;
        }
        case TERM:
          Terminate("");
          return FIN;
        case IDLE:
          ZYN_MPA_LOG(zyn::WARNING).put("Idle event during INIT. Signaling a START event.");
          SignalWithDefaultTimeout(START, limit);
          return INIT;
        case ERROR:
          ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA0010").put("Got an ERROR during INIT");
          return EnterRecovery(old_state, limit);
        default:
          UnexpectedEvent(event);
          return INIT;
      }
    case PENDING:
      switch (event) {
        case DISCOVERY: {
          // With no cluster, or with every member failed, another discovery has nothing to try, so
          // the engine goes back to INIT and begins again with START.
          if (!aph_config_manager_ || !aph_config_manager_->GetCluster() || aph_config_manager_->AllFailedToConnect()) {
            SetState(INIT, old_state);
            SignalWithDefaultTimeout(START, limit);
            return INIT;
          }
          if (ActionDiscovery()) {
            ZYN_MPA_LOG(zyn::INFO).put("Discovery success. Moving to WAIT state");
            SetState(WAIT, old_state);
            SignalWithDefaultTimeout(CONNECTED, limit);
            return WAIT;
          }
          State next = PENDING;
          if (discovery_failed_) {
            ZYN_MPA_LOG(zyn::INFO).put("ForwardingEngine: Discovery Sequence failed. RESET");
            // PENDING ignores RESET as stale, so the state has to be WAIT before the event is
            // handled. From there the path is RCVY, CLEANUP, INIT and a new START.
            SetState(WAIT, old_state);
            SignalWithDefaultTimeout(RESET, limit);
            // Cleared so that the next discovery round is judged by its own result and not by this
            // one.
            discovery_failed_ = false;
            next = WAIT;
          }
          // Without discovery_failed_ the engine stays in PENDING, and the next IDLE repeats
          // DISCOVERY.
          ZYN_MPA_LOG(zyn::INFO).put("Discovery failed. No state transition");
          return next;
        }
        case TERM:
          Terminate("");
          return FIN;
        case IDLE:
          ZYN_MPA_LOG(zyn::WARNING).put("Idle event during PENDING.");
          SignalWithDefaultTimeout(DISCOVERY, limit);
          return PENDING;
        default:
          UnexpectedEvent(event);
          return PENDING;
      }
    case WAIT:
      switch (event) {
        case CONNECTED:
          ZYN_MPA_LOG(zyn::INFO).put("CONNECTED event during WAIT");
          if (ActionConnected()) {
            SetState(RDY, old_state);
            ZYN_MPA_LOG(zyn::INFO).put("MPA connection fully established");
            return RDY;
          }
          // No retry is queued, and IDLE only logs in this state. The engine leaves WAIT on a
          // later CONNECTED that succeeds, or on RESET, ERROR or TERM.
          return WAIT;
        case TERM:
          Terminate("");
          return FIN;
        case IDLE:
          ZYN_MPA_LOG(zyn::WARNING).put("Idle event during WAIT");
          return WAIT;
        case ERROR:
          ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA0010").put("Got an ERROR during WAIT");
          return EnterRecovery(old_state, limit);
        case RESET:
          return EnterRecovery(old_state, limit);
        default:
          UnexpectedEvent(event);
          return WAIT;
      }
    case RDY:
      switch (event) {
        case TERM:
          // Heartbeat monitoring is stopped before FIN, since no CLEANUP follows on this path.
          if (messaging_service_) messaging_service_->StopHeartbeatMonitoring();
          Terminate("");
          return FIN;
        case IDLE:
          ZYN_MPA_LOG(zyn::DEBUG).put("Idle event during ready");
          return RDY;
        case ERROR:
          ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA0010").put("Got an ERROR in RDY state");
          return EnterRecovery(old_state, limit);
        case RESET:
          return EnterRecovery(old_state, limit);
        default:
          UnexpectedEvent(event);
          return RDY;
      }
    case RCVY:
      switch (event) {
        case CLEANUP:
          ZYN_MPA_LOG(zyn::INFO).put("Error/Cleanup handler. Signaling FE to restart");
          // Monitoring and the master's relay are stopped before INIT is entered, so the new START
          // does not run beside parts of the old connection.
          if (messaging_service_) messaging_service_->StopHeartbeatMonitoring();
          if (master_frontend_) {
            master_frontend_->Stop();
            ZYN_MPA_LOG(zyn::INFO).put("Master forwarding proxy provider stopped");
          }
          SetState(INIT, old_state);
          SignalWithDefaultTimeout(START, limit);
          return INIT;
        // Recovery is already under way and its CLEANUP is queued, so a second ERROR must not
        // start another one.
        case ERROR:
          ZYN_MPA_LOG(zyn::INFO).put("Duplicate ERROR event detected during recovery");
          return RCVY;
        case TERM:
          Terminate("");
          return FIN;
        default:
          UnexpectedEvent(event);
          return RCVY;
      }
    // Reached with FIN, and with BUSY when LockState timed out. The event is logged and dropped,
    // not put back in the queue.
    default:
      UnexpectedEvent(event);
      return state;
  }
}

void ForwardingEngine::HandleControlEvent(const EventEntry& entry) {
  auto control = std::dynamic_pointer_cast<ControlEventContext>(entry.second);
  if (control && control->type == CFG_UPDATE) {
    ZYN_MPA_LOG(zyn::INFO).put("Handling CFG_UPDATE control event");
    // The delay holds up the agent thread, so no other event is handled meanwhile. Neither the
    // queue lock nor the state lock is held here, so producers can still add events.
    if (cfg_update_delay_s_ > 0) boost::this_thread::sleep_for(boost::chrono::seconds(cfg_update_delay_s_));
    auto update = std::dynamic_pointer_cast<ControlEventContext::CfgUpdateContext>(control->payload);
    const quorix::zyn::messaging::ConfigurationMsg empty;
    // Set afresh for each update, since the answer below reports this flag and not the return
    // value of ProcessConfig.
    config_written_ = true;
    // A payload of another type, or none, is processed as an empty configuration with sequence 0,
    // and then there is nobody to answer.
    if (!ProcessConfig(update ? update->configuration : empty, update ? update->sequence : 0)) {
      ZYN_MPA_LOG(zyn::WARNING).put("ProcessConfig returned error");
    }
    if (update) update->Answer(config_written_);
    return;
  }
  ZYN_MPA_LOG(zyn::WARNING)
      .put("Unknown control event %d at state %s", control ? static_cast<int>(control->type) : 0,
           StateToString(LockState(10)));
}

// Pending events are discarded so that TERM is the next one taken. The result tells whether the
// state lock could be had within the limit; TERM itself is handled on the agent thread.
bool ForwardingEngine::Shutdown() {
  {
    QueueLock lock(queue_lock_);
    event_queue_.clear();
    // Producers waiting for room are woken, but they cannot go on until this block releases the
    // queue lock, so their events land behind TERM.
    queue_not_full_.notify_all();
    event_queue_.push_back(EventEntry(TERM, nullptr));
    queue_not_empty_.notify_one();
  }
  boost::unique_lock<boost::recursive_timed_mutex> lock(state_lock_, boost::defer_lock);
  if (!lock.try_lock_for(boost::chrono::milliseconds(tuning_.state_lock_limit.count()))) {
    ZYN_MPA_LOG(zyn::ERROR).tag("errorCode:MPA0010").put("ForwardingEngine dispatch not returning during termination");
    return false;
  }
  return true;
}

}  // namespace zyn::mpa
