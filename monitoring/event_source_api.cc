/*
 * Puts two thin front ends on the event source: a C++ handle that shares ownership of one, and
 * exported C functions over a raw pointer. Both turn construction exceptions into a log line plus
 * an empty handle or null pointer, and test for that before they forward a call. A sample's
 * context text passes through a per-thread buffer that swaps line feeds for blanks on its way to
 * the source. State is little more than the handle's pointer and that buffer; locking and sample
 * handling belong to the source.
 */
#include "monitoring/event_source_api.h"

#include <exception>
#include <string>

#include "monitoring/log.h"

namespace zyn::monitoring {

namespace {

// The context as the reporters should see it: empty for a null pointer,
// line feeds as blanks. The text is built in a buffer of the calling thread
// that keeps its capacity, so a steady stream of samples allocates nothing
// here; the event type copies what it keeps.
const std::string& ContextText(const char* feature_context, const char* what) {
  // The returned reference points into this buffer, so it holds good until the same thread calls
  // again; a caller that needs the text longer must copy it.
  thread_local std::string text;
  text.clear();
  if (!feature_context) return text;
  // Logged before the conversion, so the log shows the context as the client gave it. The one
  // pointer fills both %s of the caller's format.
  ZYN_MON_LOG(DEBUG).put(what, feature_context, feature_context);
  text.assign(feature_context);
  // Replaces in place and keeps the length: "a\nb" becomes "a b". Carriage returns and tabs stay.
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

}  // namespace

std::shared_ptr<EventSource> EventSourceAPI::CreateEx(const SourceIdentity* identity) {
  return CreateEx(identity, EventSource::Options());
}

std::shared_ptr<EventSource> EventSourceAPI::CreateEx(const SourceIdentity* identity,
                                                      const EventSource::Options& options) {
  if (!identity) {
    ZYN_MON_LOG(WARNING).put("Fail to create EventSource: Please check SourceIdentity!");
    // A refused identity leaves an earlier source in place and returns it, so on a handle already
    // in use a non-null result does not prove that this call built anything.
    return source_;
  }
  try {
    // Built into a local first: if the constructor throws, the held source is untouched.
    auto source = std::make_shared<EventSource>(identity->feature_id, identity->source_id, options);
    // Drops the handle's reference to the previous source only now, so during a replacement the
    // old and new sources exist side by side for a while.
    source_ = std::move(source);
    ZYN_MON_LOG(INFO).put("Created event source handle for sourceId = %s, featureId = %u", identity->source_id.c_str(),
                          static_cast<unsigned>(identity->feature_id));
  } catch (const std::exception& e) {
    ZYN_MON_LOG(WARNING).put("Error while creating EventSource for sourceId = %s, featureId = %u, exception = %s",
                             identity->source_id.c_str(), static_cast<unsigned>(identity->feature_id), e.what());
  }
  return source_;
}

void EventSourceAPI::Destroy() {
  if (!source_) return;
  // Must come before the reset, since the feature id is read through the pointer.
  ZYN_MON_LOG(INFO).put("Destroying event source handle for featureId: %u",
                        static_cast<unsigned>(source_->GetFeatureId()));
  // Gives up this handle's share only. The source lives on while a client still keeps a copy
  // returned by CreateEx.
  source_.reset();
}

int EventSourceAPI::Start() { return source_ ? source_->Start() : ES_FAILURE; }

int EventSourceAPI::SetConfigCallback(ConfigCallback callback) {
  return source_ ? source_->SetConfigCallback(std::move(callback)) : ES_FAILURE;
}

int EventSourceAPI::SetPollCallback(PollCallback callback, const unsigned short* ids, uint16_t count) {
  return source_ ? source_->SetPollCallback(std::move(callback), ids, count) : ES_FAILURE;
}

int EventSourceAPI::SetClusterEventLeader(bool leader, const unsigned short* ids, uint16_t count) {
  return source_ ? source_->SetClusterEventLeader(leader, ids, count) : ES_FAILURE;
}

int EventSourceAPI::SetEventInstanceSample(uint16_t event_type_id, boost::uuids::uuid entity, bool sample,
                                           const char* feature_context) {
  // Tested first so that an empty handle neither logs the context nor touches the buffer.
  if (!source_) return ES_FAILURE;
  const std::string& context = ContextText(feature_context, "Handler: featureContext: %s, dynamicContext: %s");
  return source_->SetEventInstanceSample(event_type_id, entity, sample, context);
}

int EventSourceAPI::SetEventInstanceSample(uint16_t event_type_id, boost::uuids::uuid entity, bool sample,
                                           const char* feature_context, const TenantCtx* tenant) {
  if (!source_) return ES_FAILURE;
  const std::string& context = ContextText(feature_context, "Handler: featureContext: %s, dynamicContext: %s");
  if (tenant) {
    // A null member is replaced by an empty text because %s must not be given a null pointer.
    ZYN_MON_LOG(DEBUG).put("TenantContext: Org %s, Proj %s, VPC %s", tenant->org ? tenant->org : "",
                           tenant->project ? tenant->project : "", tenant->vpc ? tenant->vpc : "");
  }
  return source_->SetEventInstanceSample(event_type_id, entity, sample, context);
}

void EventSourceAPI::UpdateDeletedEntities(uint16_t event_type_id, const boost::uuids::uuid* entities, int count) {
  if (source_) source_->UpdateDeletedEntities(event_type_id, entities, count);
}

void EventSourceAPI::ClearEntities(uint16_t event_type_id, const boost::uuids::uuid* entities, int count) {
  if (source_) source_->ClearEntities(event_type_id, entities, count);
}

}  // namespace zyn::monitoring

using namespace zyn;
using zyn::monitoring::ES_FAILURE;
using zyn::monitoring::EventSource;

namespace {

// Stops standard exceptions here so that they do not leave through the C functions. The object
// comes from plain new with no shared pointer owning it, so shared_from_this cannot be used on it.
EventSource* CreateC(uint16_t feature_id, const std::string& source_id) {
  try {
    auto* source = new EventSource(feature_id, source_id);
    ZYN_MON_LOG(INFO).put("Created event source handle for featureId: %u", static_cast<unsigned>(feature_id));
    return source;
  } catch (const std::exception& e) {
    ZYN_MON_LOG(WARNING).put("Error while creating EventSource for featureId: %u. %s",
                             static_cast<unsigned>(feature_id), e.what());
    return nullptr;
  }
}

}  // namespace

extern "C" {

// The empty id makes the source generate a random one.
EventSourceHandle* EventSource_Create(uint16_t feature_id) { return CreateC(feature_id, std::string()); }

EventSourceHandle* EventSource_CreateEx(const EventSourceIdentityC* identity) {
  // A null source_id is refused because a std::string cannot be built from it; an empty text
  // passes and gets a random id, as in EventSource_Create.
  if (!identity || !identity->source_id) {
    ZYN_MON_LOG(WARNING).put("Fail to create EventSource: Please check SourceIdentity!");
    return nullptr;
  }
  return CreateC(identity->feature_id, identity->source_id);
}

void EventSource_Destroy(EventSourceHandle* source) {
  if (!source) return;
  ZYN_MON_LOG(INFO).put("Destroying event source handle for featureId: %u",
                        static_cast<unsigned>(source->GetFeatureId()));
  // Valid only for pointers from the two create functions; one taken from an EventSourceAPI handle
  // belongs to its shared pointer and would be deleted twice.
  delete source;
}

int EventSource_Start(EventSourceHandle* source) { return source ? source->Start() : ES_FAILURE; }

int EventSource_SetPollCallback(EventSourceHandle* source, EventSourcePollFn callback, const unsigned short* ids,
                                uint16_t count) {
  if (!source) return ES_FAILURE;
  zyn::monitoring::PollCallback wrapped;
  if (callback) wrapped = callback;
  return source->SetPollCallback(std::move(wrapped), ids, count);
}

int EventSource_SetConfigCallback(EventSourceHandle* source, EventSourceConfigFn callback) {
  if (!source) return ES_FAILURE;
  zyn::monitoring::ConfigCallback wrapped;
  // The test has to precede the wrapping: a lambda around a null pointer would still make a
  // non-empty callback, and calling it would jump to null. With null, the source receives an empty
  // one.
  if (callback)
    wrapped = [callback](const zyn::monitoring::EventTypeCfgSampleChg* records, int count) {
      return callback(records, count);
    };
  return source->SetConfigCallback(std::move(wrapped));
}

int EventSource_SetClusterEventLeader(EventSourceHandle* source, bool leader, const unsigned short* ids,
                                      uint16_t count) {
  return source ? source->SetClusterEventLeader(leader, ids, count) : ES_FAILURE;
}

int EventSource_SetEventInstanceSample(EventSourceHandle* source, uint16_t event_type_id, boost::uuids::uuid entity,
                                       bool sample, const char* feature_context) {
  if (!source) return ES_FAILURE;
  // The buffer is shared with the facade's calls on this thread, which is fine as the text is
  // handed on before the next conversion.
  const std::string& context =
      zyn::monitoring::ContextText(feature_context, "Original featureContext: %s, dynamicContext: %s");
  return source->SetEventInstanceSample(event_type_id, entity, sample, context);
}

void EventSource_UpdateDeletedEntities(EventSourceHandle* source, uint16_t event_type_id,
                                       const boost::uuids::uuid* entities, int count) {
  // A count below 1 becomes a null pointer with count 0: -1 with an array is forwarded as
  // (nullptr, 0), while 3 goes through unchanged. The facade's method forwards both arguments as
  // given.
  if (source) source->UpdateDeletedEntities(event_type_id, count < 1 ? nullptr : entities, count < 1 ? 0 : count);
}

void EventSource_ClearEntities(EventSourceHandle* source, uint16_t event_type_id, const boost::uuids::uuid* entities,
                               int count) {
  // Same normalisation as for deletions, so a negative count does not reach the source from here.
  if (source) source->ClearEntities(event_type_id, count < 1 ? nullptr : entities, count < 1 ? 0 : count);
}

}  // extern "C"
