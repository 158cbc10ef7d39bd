// zyn::result: the value-or-error record that creating a connection returns.
// It holds exactly one of a value, a boost::system::error_code or an
// exception, in that order of alternatives.
//
// A small value type, copied freely; no synchronisation of its own (a const
// result may be read from several threads).
#pragma once

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/system/error_code.hpp>

#include "platform/runtime/string_format.h"

namespace zyn {

template <typename T>
class result {
 public:
  result(T value) : alternatives_(std::in_place_index<0>, std::move(value)) {}
  result(const boost::system::error_code& error) : alternatives_(std::in_place_index<1>, error) {}
  result(std::exception_ptr exception) : alternatives_(std::in_place_index<2>, std::move(exception)) {}

  bool has_value() const { return alternatives_.index() == 0; }
  bool has_error_code() const { return alternatives_.index() == 1; }
  bool has_exception() const { return alternatives_.index() == 2; }
  explicit operator bool() const { return has_value(); }

  // The value; an error code is thrown as std::runtime_error with the text
  // "<category>: <value>-<message>", an exception is rethrown.
  const T& get_impl() const {
    if (has_error_code()) throw std::runtime_error(ErrorCodeToString(std::get<1>(alternatives_)));
    if (has_exception()) std::rethrow_exception(std::get<2>(alternatives_));
    return std::get<0>(alternatives_);
  }

  // The error code: success for a value, generic ERANGE for an exception.
  boost::system::error_code error_code() const {
    if (has_error_code()) return std::get<1>(alternatives_);
    if (has_exception()) return boost::system::error_code(ERANGE, boost::system::generic_category());
    return {};
  }

  // The failure as text; empty for a value.
  std::string error_message() const {
    if (has_error_code()) return ErrorCodeToString(std::get<1>(alternatives_));
    if (!has_exception()) return {};
    try {
      std::rethrow_exception(std::get<2>(alternatives_));
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return boost::current_exception_diagnostic_information();
    }
  }

  // The held exception; null unless has_exception().
  std::exception_ptr exception() const { return has_exception() ? std::get<2>(alternatives_) : nullptr; }

 private:
  static std::string ErrorCodeToString(const boost::system::error_code& ec) {
    return string_format("%s: %i-%s", ec.category().name(), ec.value(), ec.message().c_str());
  }

  std::variant<T, boost::system::error_code, std::exception_ptr> alternatives_;
};

// A result of another value type: the value converted (a shared-pointer
// conversion), an error code or an exception passed through.
template <typename U, typename T>
result<U> result_cast(const result<T>& from) {
  if (from.has_error_code()) return result<U>(from.error_code());
  if (from.has_exception()) return result<U>(from.exception());
  return result<U>(U(from.get_impl()));
}

// The failure of `from` as a result of another value type; a value is
// misuse and throws std::runtime_error.
template <typename U, typename T>
result<U> result_error_cast(const result<T>& from) {
  if (from.has_error_code()) return result<U>(from.error_code());
  if (from.has_exception()) return result<U>(from.exception());
  throw std::runtime_error("Unexpected value in result!");
}

}  // namespace zyn
