/*
 * Builds error values from reference-counted immutable nodes. A plain node carries only text. A
 * wrapping node carries text plus an owned cause handle, which keeps the chain alive while is and
 * as walk it through raw causeNode pointers. Identity, not text, makes two errors the same, so
 * each call to sentinel or newError makes a distinct error. OsError renders its errno text with a
 * lowercased first letter after the operation and path.
 */
#include "core/error.h"

#include <cstring>

namespace morwend::core {
namespace {

struct PlainNode : ErrorNode {
  explicit PlainNode(std::string m) : msg(std::move(m)) {}
  std::string message() const override { return msg; }
  std::string msg;
};

struct WrapNode : ErrorNode {
  WrapNode(std::string m, Error c) : msg(std::move(m)), cause(std::move(c)) {}
  std::string message() const override { return msg; }
  const ErrorNode* causeNode() const override { return cause.node(); }
  std::string msg;
  // While the outer error lives, this handle keeps every node below it alive, so the raw pointers
  // returned by causeNode stay valid.
  Error cause;  // keeps the chain alive
};

// Finds the owning handle of a node inside a wrap chain (only WrapNode holds causes).
Error causeOf(const ErrorNode* n) {
  // Only a wrapping node has a cause; plain and typed nodes give the empty error.
  if (auto* w = dynamic_cast<const WrapNode*>(n)) return w->cause;
  return Error();
}

}  // namespace

Error Error::cause() const { return node_ ? causeOf(node_.get()) : Error(); }

Error newError(std::string msg) { return Error(std::make_shared<PlainNode>(std::move(msg))); }
// Each call allocates a new node, so a sentinel works only if created once and shared; a second
// call with the same text is not the same error.
Error sentinel(std::string msg) { return newError(std::move(msg)); }

Error wrap(const Error& cause, std::string_view name) {
  std::string msg(name);
  msg += ": ";
  // The message is copied in, so the outer text is fixed at wrap time; for example, wrap(e,
  // "a.zip") reads "a.zip: " followed by e's text.
  msg += cause.message();
  return wrapMsg(cause, std::move(msg));
}

Error wrapMsg(const Error& cause, std::string msg) { return Error(std::make_shared<WrapNode>(std::move(msg), cause)); }

bool is(const Error& err, const Error& target) {
  // An empty target never matches, even when err is itself empty.
  if (!target) return false;
  for (const ErrorNode* n = err.node(); n; n = n->causeNode()) {
    if (n == target.node()) return true;
  }
  return false;
}

std::string OsError::message() const {
  std::string text = std::strerror(Errno);
  // The first letter is lowercased unless the second letter is also uppercase, so "No such file or
  // directory" becomes "no such file or directory", while a leading acronym keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  std::string m = Op;
  if (!Path.empty()) m += " " + Path;
  return m + ": " + text;
}

Error osError(std::string op, std::string path, int err) { return typed(OsError{std::move(op), std::move(path), err}); }

Error missingFile(std::string path) { return typed(MissingFileError{std::move(path)}); }

bool hasErrno(const Error& err, int code) {
  const OsError* e = as<OsError>(err);
  return e && e->Errno == code;
}

}  // namespace morwend::core
