/*
 * Builds the tree of metric names on demand: a look-up finds or creates the child, instance or
 * value under the mutex of the key that holds it. Walks down the tree lock one key at a time and
 * hold counted references in between, so no thread holds a parent's and a child's mutex together.
 */
#include "platform/metrics/metric_key.h"

namespace zyn::metrics {

MetricKey::MetricKey(std::string path, std::string name, std::string instance)
    : path_(std::move(path)), name_(std::move(name)), instance_(std::move(instance)) {}

MetricKey::~MetricKey() = default;

void MetricKey::release() const {
  // acq_rel rather than a release decrement and an acquire fence: the same
  // ordering, and one that ThreadSanitizer sees (it does not model fences).
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

MetricKeyPtr MetricKey::Child(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A reference to the map slot, which is null on first use, so the reset below stores the new key
  // in the tree itself.
  MetricKeyPtr& child = children_[name];
  if (!child) child.reset(new MetricKey(path_ + "/" + name, name, std::string()));
  return child;
}

MetricKeyPtr MetricKey::key(const std::string& name) {
  MetricKeyPtr at(this);
  size_t begin = 0;
  // For "/rpc/connection" the first segment is empty and skipped, then "rpc" and "connection" are
  // stepped into; `begin` becomes 16, past the size of 15, and the loop ends.
  while (begin <= name.size()) {
    size_t end = name.find('/', begin);
    if (end == std::string::npos) end = name.size();
    if (end > begin) at = at->Child(name.substr(begin, end - begin));
    begin = end + 1;
  }
  return at;
}

MetricKeyPtr MetricKey::instance(const std::string& tag_text) {
  if (tag_text.empty()) return MetricKeyPtr(this);
  std::lock_guard<std::mutex> lock(mutex_);
  MetricKeyPtr& inst = instances_[tag_text];
  // The instance keeps the base key's name; only its path and tag text tell it apart.
  if (!inst) inst.reset(new MetricKey(path_ + "{" + tag_text + "}", name_, tag_text));
  return inst;
}

void MetricKey::RemoveInstances(const std::string& tag_text) {
  if (tag_text.empty()) return;
  // The children are copied under the lock and visited after it is released; the copies keep them
  // alive during the recursion.
  std::vector<MetricKeyPtr> below;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    instances_.erase(tag_text);
    below.reserve(children_.size());
    for (const auto& entry : children_) below.push_back(entry.second);
  }
  for (const MetricKeyPtr& child : below) child->RemoveInstances(tag_text);
}

MetricValuePtr MetricKey::get_or_create_value(const Factory& create) {
  // The lock spans the call to `create`, so of two threads asking at once the second gets the
  // first one's value.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!value_) value_ = create();
  return value_;
}

MetricValuePtr MetricKey::value() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return value_;
}

// The counted references let the caller go through the result without the lock; keys added later
// do not appear in it.
std::vector<MetricKeyPtr> MetricKey::children() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<MetricKeyPtr> out;
  out.reserve(children_.size());
  for (const auto& entry : children_) out.push_back(entry.second);
  return out;
}

std::vector<MetricKeyPtr> MetricKey::instances() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<MetricKeyPtr> out;
  out.reserve(instances_.size());
  for (const auto& entry : instances_) out.push_back(entry.second);
  return out;
}

}  // namespace zyn::metrics
