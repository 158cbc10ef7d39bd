// How clients use an event source: the facade EventSourceAPI, a handle that
// holds a shared pointer to one EventSource and forwards every call, and the
// exported C functions EventSource_Create to EventSource_ClearEntities over
// a raw pointer that the caller owns from create to destroy.
//
// Creation failures (missing catalogue, invalid entry) are logged and give
// an empty handle or a null pointer, so a client can run without alarms.
// Every operation on an empty handle or a null pointer answers ES_FAILURE
// (or does nothing) instead of touching it. Feature contexts given here
// have their line feeds turned into blanks before they reach the source.
//
// Threads: as EventSource. One handle is not itself guarded: CreateEx and
// Destroy must not race the handle's other calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "monitoring/event_source.h"

namespace zyn::monitoring {

struct SourceIdentity {
  std::string source_id;  // empty: the source makes one up
  uint16_t feature_id = 0;
};

// Only logged.
struct TenantCtx {
  const char* org;
  const char* vpc;
  const char* project;
};

class EventSourceAPI {
 public:
  EventSourceAPI() = default;

  // Builds a source from `identity` (a null pointer is refused) and holds
  // it; a copy of what the handle holds afterwards (unchanged on failure).
  std::shared_ptr<EventSource> CreateEx(const SourceIdentity* identity);
  std::shared_ptr<EventSource> CreateEx(const SourceIdentity* identity, const EventSource::Options& options);
  void Destroy();

  int Start();
  int SetConfigCallback(ConfigCallback callback);
  int SetPollCallback(PollCallback callback, const unsigned short* ids, uint16_t count);
  int SetClusterEventLeader(bool leader, const unsigned short* ids, uint16_t count);
  int SetEventInstanceSample(uint16_t event_type_id, boost::uuids::uuid entity, bool sample,
                             const char* feature_context);
  int SetEventInstanceSample(uint16_t event_type_id, boost::uuids::uuid entity, bool sample,
                             const char* feature_context, const TenantCtx* tenant);
  void UpdateDeletedEntities(uint16_t event_type_id, const boost::uuids::uuid* entities, int count);
  void ClearEntities(uint16_t event_type_id, const boost::uuids::uuid* entities, int count);

  const std::shared_ptr<EventSource>& source() const { return source_; }

 private:
  std::shared_ptr<EventSource> source_;
};

}  // namespace zyn::monitoring

extern "C" {

// The identity record of EventSource_CreateEx.
struct EventSourceIdentityC {
  const char* source_id;
  uint16_t feature_id;
};

typedef zyn::monitoring::EventSource EventSourceHandle;
typedef void (*EventSourcePollFn)(const unsigned short* ids, int count);
typedef int (*EventSourceConfigFn)(const zyn::monitoring::EventTypeCfgSampleChg* records, int count);

EventSourceHandle* EventSource_Create(uint16_t feature_id);
EventSourceHandle* EventSource_CreateEx(const EventSourceIdentityC* identity);
void EventSource_Destroy(EventSourceHandle* source);
int EventSource_Start(EventSourceHandle* source);
int EventSource_SetPollCallback(EventSourceHandle* source, EventSourcePollFn callback, const unsigned short* ids,
                                uint16_t count);
int EventSource_SetConfigCallback(EventSourceHandle* source, EventSourceConfigFn callback);
int EventSource_SetClusterEventLeader(EventSourceHandle* source, bool leader, const unsigned short* ids,
                                      uint16_t count);
int EventSource_SetEventInstanceSample(EventSourceHandle* source, uint16_t event_type_id, boost::uuids::uuid entity,
                                       bool sample, const char* feature_context);
void EventSource_UpdateDeletedEntities(EventSourceHandle* source, uint16_t event_type_id,
                                       const boost::uuids::uuid* entities, int count);
void EventSource_ClearEntities(EventSourceHandle* source, uint16_t event_type_id, const boost::uuids::uuid* entities,
                               int count);

}  // extern "C"
