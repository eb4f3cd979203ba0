// Result<T>: a value or one user-facing error sentence.
//
// Every operation that can fail across a module line returns one of these; nothing throws
// across modules. The sentence is what the user sees (the program's own English sentences,
// or a system or database error text); it may hold a file name, so nothing branches on it.
// Decisions branch on the kind, which is set where the failure arises and travels with the
// sentence.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace vesperon {

enum class ErrorKind {
  other,
  // The service could not be reached, or its reply was not the API's: the run is offline.
  not_connected,
  // The service refused a change because the item may not be changed.
  read_only,
  // A local file changed under a transfer; nothing was replaced.
  target_changed,
  // A database file holds something other than a sound database (not one at all, or corrupt).
  damaged_database,
  // An item changed in the cloud since the run listed it; the request was not sent.
  changed_since_listed,
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::other;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }
inline Error make_error(ErrorKind kind, std::string message) {
  return Error{std::move(message), kind};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_).message; }
  ErrorKind kind() const { return std::get<1>(v_).kind; }
  const Error& failure() const { return std::get<1>(v_); }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : failed_(true), error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_.message; }
  ErrorKind kind() const { return error_.kind; }
  const Error& failure() const { return error_; }
  Error take_error() && { return std::move(error_); }

 private:
  bool failed_ = false;
  Error error_;
};

using Status = Result<void>;

}  // namespace vesperon
