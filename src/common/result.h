// Errors as values.
//
// An Error carries one message, a kind and, for database errors, the
// SQLSTATE. Layers that add context call wrap("prefix"), which yields
// "prefix: inner" and keeps kind and SQLSTATE, so the message reads as a
// chain of prefixes ending in the innermost cause.
//
// Result<T> is spelled like std::expected so that it can become an alias
// once the toolchain has one.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrum {

enum class ErrorKind {
  kGeneric,
  kDatabase,   // the server or the client library reported it
  kCancelled,  // the root context was cancelled
  kNoRows,     // a single-row read found no row
  kScan,       // a result could not be converted into rows
  kMarshal,    // a result could not be serialised (NaN, infinity)
  // Kinds a client dispatches on (the typed data of an error answer; the
  // database's own errors are told apart by their SQLSTATE instead).
  kInvalidArgument,      // the request was refused before any SQL ran
  kRecordNotFound,       // a write's target record does not exist
  kTransactionNotFound,  // no open transaction has that id
  kTransactionExpired,   // the transaction was ended by its timeout
  kTimeout,              // a wait or a statement ran out of time
  kPoolExhausted,        // a queue bound was reached
  kConnectionLost,       // the connection died under the request
  kCommitOutcomeUnknown, // the connection died under a COMMIT sent
  kInternal,             // a fault of the engine itself
};

// One step of a path into a request's arguments: an object key or an
// array index.
using PathElem = std::variant<std::string, int64_t>;
using ErrorPath = std::vector<PathElem>;

// What identifies an error beyond its message, for the typed data of an
// error answer. Every member is optional: empty strings and lists are not
// set. Never holds a value from a row or a parameter.
struct ErrorDetails {
  std::string model;       // the schema model concerned
  std::string field;       // one schema field
  std::vector<std::string> fields;  // the schema fields of a constraint
  std::string constraint;  // the database constraint's name
  // The server's diagnostic fields of a database error, as it named them
  // (table and column names, mapped to the schema by the protocol).
  std::string table;
  std::string column;
  std::optional<ErrorPath> path;  // where in the arguments the fault is
  std::optional<int64_t> index;   // the failing operation of a list
  std::optional<int64_t> attempts;
  // The request may be sent again as it is because it changed nothing (a
  // read whose connection died). Kinds that are always worth a retry
  // (serialization failure, deadlock, pool exhausted) need not set it.
  bool retryable = false;
  // The model the failed action was run on: tells the side of a foreign
  // key violation (the referencing row written, or the referenced row
  // deleted). Not part of an answer by itself.
  std::string requestModel;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric,
                 std::string sqlstate = {})
      : message_(std::move(message)), kind_(kind), sqlstate_(std::move(sqlstate)) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const std::string& sqlstate() const { return sqlstate_; }

  // The details, null when none were set.
  const ErrorDetails* details() const { return details_.get(); }
  // The details for changing; copied first when shared with another Error.
  ErrorDetails& mutableDetails() {
    if (!details_) {
      details_ = std::make_shared<ErrorDetails>();
    } else if (details_.use_count() > 1) {
      details_ = std::make_shared<ErrorDetails>(*details_);
    }
    return *details_;
  }
  Error& setKind(ErrorKind k) {
    kind_ = k;
    return *this;
  }

  // The error with `step` put before its path (an empty path when it had
  // none): callers prefix the key or index under which they passed the
  // part of the arguments that failed.
  Error atPath(PathElem step) && {
    ErrorDetails& d = mutableDetails();
    if (!d.path) d.path.emplace();
    d.path->insert(d.path->begin(), std::move(step));
    return std::move(*this);
  }

  // "prefix: message", kind and SQLSTATE kept.
  Error wrap(std::string_view prefix) const& {
    Error e = *this;
    e.message_ = std::string(prefix) + ": " + message_;
    return e;
  }
  Error wrap(std::string_view prefix) && {
    std::string m;
    m.reserve(prefix.size() + 2 + message_.size());
    m.append(prefix).append(": ").append(message_);
    message_ = std::move(m);
    return std::move(*this);
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kGeneric;
  std::string sqlstate_;
  std::shared_ptr<ErrorDetails> details_;
};

// An argument the engine refuses before running SQL, at `path` in the
// arguments (empty: where is not known).
inline Error InvalidArgument(std::string message, ErrorPath path = {}) {
  Error e(std::move(message), ErrorKind::kInvalidArgument);
  if (!path.empty()) e.mutableDetails().path = std::move(path);
  return e;
}

// Marks an error where a Result is expected: `return Unexpected(err);`.
// Error converts implicitly too, so `return err;` works as well.
inline Error Unexpected(Error e) { return e; }

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}  // NOLINT(implicit)
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT(implicit)
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT(implicit)
  template <class U,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                     !std::is_same_v<std::decay_t<U>, T> &&
                                     !std::is_same_v<std::decay_t<U>, Error> &&
                                     !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}  // NOLINT(implicit)

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!has_value()); return std::get<1>(v_); }
  Error&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error e) : err_(std::move(e)), ok_(false) {}  // NOLINT(implicit)

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const { assert(ok_); }
  const Error& error() const& { assert(!ok_); return err_; }
  Error&& error() && { assert(!ok_); return std::move(err_); }

 private:
  Error err_;
  bool ok_ = true;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

}  // namespace kestrum

#define KS_CONCAT_INNER_(a, b) a##b
#define KS_CONCAT_(a, b) KS_CONCAT_INNER_(a, b)

// Returns the error of a Result/Status expression unchanged.
#define KS_TRY(expr)                                              \
  do {                                                            \
    auto&& ks_try_res_ = (expr);                                  \
    if (!ks_try_res_) return ::kestrum::Error(std::move(ks_try_res_).error()); \
  } while (0)

// Returns the error of a Result/Status expression wrapped with a prefix.
#define KS_TRY_WRAP(expr, prefix)                                 \
  do {                                                            \
    auto&& ks_try_res_ = (expr);                                  \
    if (!ks_try_res_) return std::move(ks_try_res_).error().wrap(prefix); \
  } while (0)

// `KS_ASSIGN_OR_RETURN(auto x, Foo());` binds the value or returns the error.
#define KS_ASSIGN_OR_RETURN(lhs, expr) \
  KS_ASSIGN_OR_RETURN_IMPL_(KS_CONCAT_(ks_res_, __LINE__), lhs, expr)
#define KS_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp) return std::move(tmp).error();        \
  lhs = std::move(tmp).value()
