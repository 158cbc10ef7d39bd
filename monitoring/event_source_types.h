// Types shared between an event source, its event types and its clients: the
// results of the event-source operations, the settings record handed to the
// client's config callback, and that callback.
#pragma once

#include <cstdint>
#include <functional>

namespace zyn::monitoring {

// Results of the event-source operations; clients treat every non-zero value
// as failure.
enum EventSourceResult : int {
  ES_SUCCESS = 0,
  ES_FAILURE = 1,
  ES_NO_MEMORY = 2,
  ES_BAD_EVENT_TYPE = 3,
  ES_WRONG_STATE = 4,
  ES_INVALID_CONFIG = 5,
};

// The settings of one event type as the client's config callback sees them.
// A plain record, all zero before its fields are set: at start the integer
// field carries the threshold (a floating-point one truncated toward zero);
// on a later change a floating-point threshold goes into the double field.
struct EventTypeCfgSampleChg {
  uint16_t event_type_id;
  uint8_t is_disabled;
  uint8_t is_floating_point;
  int32_t threshold;
  double threshold_floating_point;
};
static_assert(sizeof(EventTypeCfgSampleChg) == 16, "the record's layout is shared with clients");

// The client's config callback: the records and their count; the result is
// ignored. It runs with an event type's lock held and must not call back
// into the event source.
using ConfigCallback = std::function<int(const EventTypeCfgSampleChg*, int)>;

}  // namespace zyn::monitoring
