// Error values: a small handle on an immutable node, compared by identity or
// searched through the chain of causes that wrapping keeps.
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace morwend::core {

class Error;

// One node of an error chain. Typed errors derive from TypedNode<T>.
struct ErrorNode {
  virtual ~ErrorNode() = default;
  virtual std::string message() const = 0;
  virtual const ErrorNode* causeNode() const { return nullptr; }
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> n) : node_(std::move(n)) {}

  explicit operator bool() const { return node_ != nullptr; }
  std::string message() const { return node_ ? node_->message() : std::string(); }
  const ErrorNode* node() const { return node_.get(); }
  // The cause this error wraps, or an empty error.
  Error cause() const;

  friend bool operator==(const Error& a, const Error& b) = delete;

 private:
  std::shared_ptr<const ErrorNode> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// Makes a Result<T> that holds an error.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A plain error with a message and no cause.
[[nodiscard]] Error newError(std::string msg);
// A process-wide sentinel, compared by identity.
[[nodiscard]] Error sentinel(std::string msg);
// "name: cause", keeping the cause for is/as.
[[nodiscard]] Error wrap(const Error& cause, std::string_view name);
// An error with the whole message given and the cause kept ("%w" in a longer text).
[[nodiscard]] Error wrapMsg(const Error& cause, std::string msg);

// Identity only: no look through wrapping.
inline bool same(const Error& a, const Error& b) { return a.node() != nullptr && a.node() == b.node(); }
// Identity anywhere along the cause chain.
bool is(const Error& err, const Error& target);

template <class T>
struct TypedNode : ErrorNode {
  explicit TypedNode(T v) : value(std::move(v)) {}
  std::string message() const override { return value.message(); }
  T value;
};

// Makes an error carrying a typed value (T needs message()).
template <class T>
[[nodiscard]] Error typed(T v) {
  return Error(std::make_shared<TypedNode<T>>(std::move(v)));
}

// Finds a typed error along the cause chain; null when none.
template <class T>
const T* as(const Error& err) {
  for (const ErrorNode* n = err.node(); n; n = n->causeNode()) {
    if (auto* t = dynamic_cast<const TypedNode<T>*>(n)) return &t->value;
  }
  return nullptr;
}

// An operating-system failure: "op path: text of errno".
struct OsError {
  std::string Op;
  std::string Path;
  int Errno = 0;
  std::string message() const;
};
[[nodiscard]] Error osError(std::string op, std::string path, int err = errno);
// True when err carries an OsError with this errno.
bool hasErrno(const Error& err, int code);

// A file the caller named that isn't there, in plain words rather than a system call's;
// Path is the path as it was named.
struct MissingFileError {
  std::string Path;
  std::string message() const { return "there's no file at " + Path; }
};
[[nodiscard]] Error missingFile(std::string path);

inline bool isNotExist(const Error& err) { return hasErrno(err, ENOENT) || as<MissingFileError>(err) != nullptr; }

}  // namespace morwend::core
