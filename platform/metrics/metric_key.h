// zyn::metrics::MetricKey: one node of the registry's tree of names.
//
// A key is reached by path from the registry ("/zyn/rpc/connection"), by name
// from its parent (key("rtt")) or by the text form of a tag set from its base
// key (instance("ep=tcp://127.0.0.1:4096")). Each key holds at most one value;
// get_or_create_value is the only way a value comes into being, so everyone
// asking the same key shares the same value.
//
// Keys are counted intrusively (add_ref/release, held by MetricKeyPtr). A key
// owns its children and instances and its value; the registry owns the root.
// Keys and values stay while the registry lives, so statistics survive the
// handles that fed them; only the owner of a tag set's statistics takes its
// instances out again (RemoveInstances), when they have no source any more. A
// handle that outlives the registry, or its removed instance, keeps its own
// key and value alive, detached from the tree.
//
// Thread-safe: each key guards its value and its child maps with its own
// mutex, held only while they are looked up or changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "platform/metrics/metric_value.h"

namespace zyn::metrics {

class MetricKey;
using MetricKeyPtr = boost::intrusive_ptr<MetricKey>;

class MetricKey {
 public:
  // Makes a new value; it runs under the key's mutex and must not use the
  // registry.
  using Factory = std::function<MetricValuePtr()>;

  MetricKey(const MetricKey&) = delete;
  MetricKey& operator=(const MetricKey&) = delete;

  // The child key at `name`, created when missing. A name holding '/' walks
  // down one level per segment; empty segments are skipped, so "" gives this
  // key itself.
  MetricKeyPtr key(const std::string& name);

  // The instance key of this key for the text form of a tag set
  // (tags::to_string), created when missing; the empty text gives this key.
  MetricKeyPtr instance(const std::string& tag_text);

  // Takes the instance keys for `tag_text` (and their values) out of this key
  // and of every key below it; the untagged values stay.
  void RemoveInstances(const std::string& tag_text);

  // Under the key's mutex: a new reference to the key's value, after storing
  // the result of `create` as that value when the key had none. The value
  // returned may be of any kind; check its type code before casting. Null
  // only when the key had no value and `create` returned null.
  MetricValuePtr get_or_create_value(const Factory& create);

  // The key's value, or null when none was created.
  MetricValuePtr value() const;

  // Snapshots of the key's children (by name) and instances (by tag text).
  std::vector<MetricKeyPtr> children() const;
  std::vector<MetricKeyPtr> instances() const;

  // Full name: the parent's path, '/' and the name for a child; the base
  // key's path and the tag text in braces for an instance
  // ("/zyn/rpc/connection/rtt{ep=tcp://127.0.0.1:4096}"). The root's is "".
  const std::string& path() const { return path_; }
  // The last segment of the path (of the base key, for an instance).
  const std::string& name() const { return name_; }
  // The tag text of an instance key; empty for the others.
  const std::string& instance_text() const { return instance_; }

  void add_ref() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() const;

 private:
  friend class MetricRegistry;

  MetricKey(std::string path, std::string name, std::string instance);
  ~MetricKey();

  MetricKeyPtr Child(const std::string& name);

  mutable std::atomic<uint32_t> refs_{0};
  const std::string path_;
  const std::string name_;
  const std::string instance_;

  mutable std::mutex mutex_;
  MetricValuePtr value_;
  std::map<std::string, MetricKeyPtr> children_;
  std::map<std::string, MetricKeyPtr> instances_;
};

inline void intrusive_ptr_add_ref(const MetricKey* key) { key->add_ref(); }
inline void intrusive_ptr_release(const MetricKey* key) { key->release(); }

}  // namespace zyn::metrics
