// Outcome: the value of a test-service operation, or the refusal a careful service would answer.
//
// A refusal carries the HTTP status and the sentence that goes into the reply's "error" member,
// so the store can decide what a client sees without knowing about HTTP. Plain value type; not
// synchronised. Nothing in the test service throws across a module line: failures travel as this.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace vesperon::testserver {

struct Refusal {
  int status = 500;
  std::string error;
};

struct Nothing {};

template <class T>
class Outcome {
 public:
  Outcome(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Outcome(Refusal refusal) : refusal_(std::move(refusal)) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const Refusal& refusal() const { return refusal_; }

 private:
  std::optional<T> value_;
  Refusal refusal_;
};

using Done = Outcome<Nothing>;

inline Done done() { return Nothing{}; }
inline Refusal refuse(int status, std::string error) { return Refusal{status, std::move(error)}; }

}  // namespace vesperon::testserver
