// zyn::metrics::tags: the ordered (name, value) pairs that select one
// instance of a metric, such as {("ep", "ssl://10.0.0.1:443")}.
//
// The text form names the instance: "name=value" pairs in the order they were
// added, joined by ","; a backslash escapes any '\', ',', '=', '{' or '}' in a
// name or value, so distinct tag sets always give distinct texts. Two sets
// with the same pairs in another order name different instances.
//
// A value type; const methods may be called from several threads.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace zyn::metrics {

class tags {
 public:
  using value_type = std::pair<std::string, std::string>;
  using const_iterator = std::vector<value_type>::const_iterator;

  tags() = default;
  tags(std::initializer_list<value_type> pairs) : pairs_(pairs) {}

  tags& add(std::string name, std::string value) {
    pairs_.emplace_back(std::move(name), std::move(value));
    return *this;
  }

  bool empty() const { return pairs_.empty(); }
  size_t size() const { return pairs_.size(); }
  const_iterator begin() const { return pairs_.begin(); }
  const_iterator end() const { return pairs_.end(); }

  std::string to_string() const;

  bool operator==(const tags& other) const { return pairs_ == other.pairs_; }
  bool operator!=(const tags& other) const { return pairs_ != other.pairs_; }

 private:
  std::vector<value_type> pairs_;
};

}  // namespace zyn::metrics
