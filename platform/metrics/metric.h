// zyn::metrics::Metric<T>: the handle of one metric of kind T, and the typed
// look-up it is made with.
//
// Making a metric from a parent key, a name and a tag set: the child key of
// that name gets its value (created as a T when missing), always, so the
// untagged value exists beside every instance; with a non-empty tag set the
// instance key of the child for the tags' text gets its own value, and the
// handle keeps that instance. A key that already holds a value of another
// kind makes the look-up log "Metric: wrong value type (%lu != %lu)" (found,
// expected) at ERROR and throw std::runtime_error with that message; no
// handle is made.
//
// A handle holds a reference on its key and on its value; copies share them.
// Destroying it releases the value, then the key; both stay in the registry.
// The handle is as thread-safe as its value: updates through it may come from
// any thread.
#pragma once

#include <cstdint>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "platform/metrics/metric_key.h"
#include "platform/metrics/metric_registry.h"
#include "platform/metrics/metric_value.h"
#include "platform/metrics/tags.h"

namespace zyn::metrics {

// Throws std::runtime_error, after logging it, unless `value` is non-null and
// of type code `expected` (a null value counts as type code 0).
void CheckValueType(const MetricValue* value, uint64_t expected);

// The value of `key` as a T, created with `create` when the key has none.
// Throws as CheckValueType when the key holds another kind.
template <class T>
boost::intrusive_ptr<T> GetOrCreateValue(MetricKey& key, const MetricKey::Factory& create = &T::create0) {
  MetricValuePtr value = key.get_or_create_value(create);
  CheckValueType(value.get(), T::kTypeCode);
  return boost::intrusive_ptr<T>(static_cast<T*>(value.get()));
}

template <class T>
class Metric {
 public:
  Metric(MetricKey& parent, const std::string& name, const tags& instance_tags = tags(),
         const MetricKey::Factory& create = &T::create0) {
    Make(parent.key(name), instance_tags, create);
  }

  // `path` is relative to the registry's root.
  Metric(MetricRegistry& registry, const std::string& path, const tags& instance_tags = tags(),
         const MetricKey::Factory& create = &T::create0) {
    Make(registry.key(path), instance_tags, create);
  }

  T* operator->() const { return typed_; }
  T& operator*() const { return *typed_; }
  T* get() const { return typed_; }

  MetricKey& key() const { return *key_; }
  MetricValue& value() const { return *value_; }

 private:
  void Make(MetricKeyPtr key, const tags& instance_tags, const MetricKey::Factory& create) {
    boost::intrusive_ptr<T> value = GetOrCreateValue<T>(*key, create);
    if (!instance_tags.empty()) {
      key = key->instance(instance_tags.to_string());
      value = GetOrCreateValue<T>(*key, create);
    }
    key_ = std::move(key);
    typed_ = value.get();
    value_ = std::move(value);
  }

  MetricKeyPtr key_;
  MetricValuePtr value_;
  T* typed_ = nullptr;
};

}  // namespace zyn::metrics
