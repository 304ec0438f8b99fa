#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::base {

// Error is a failure value. A default-constructed Error is "no error" (false in a boolean
// context). An error has a message, optionally wraps one cause (so that Is sees through
// context added on top) or joins several errors (one message per line). Errors are cheap
// to copy (shared, immutable). Thread-safe: immutable once made.
//
// Sentinels that callers tell apart are made once with New and compared by identity:
//   inline const Error kSessionClosed = Error::New("session closed");
//   if (base::Is(err, kSessionClosed)) ...
class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with the given message and its own identity.
  static Error New(std::string message);
  // A new error whose message is `message` (which normally already contains the cause's
  // text, as "%w" would print it) and which wraps `cause`.
  static Error Wrap(std::string message, Error cause);
  // The errors that are set, joined into one whose message is theirs, one per line; no
  // error when none is set.
  static Error Join(const std::vector<Error>& errors);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The message; empty for no error.
  const std::string& Message() const;
  // The wrapped cause; no error when there is none.
  Error Unwrap() const;
  // The joined errors; empty unless made by Join.
  const std::vector<Error>& Joined() const;

  // Identity: two Errors are the same error when they share one origin.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::vector<Error> joined;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Is reports whether err or any error it wraps or joins is target (by identity).
bool Is(const Error& err, const Error& target);

// Convenience: an error "prefix: cause" that wraps cause.
inline Error Wrapf(std::string_view prefix, const Error& cause) {
  return Error::Wrap(std::string(prefix) + ": " + cause.Message(), cause);
}

}  // namespace mirvak::base
