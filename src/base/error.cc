#include "base/error.h"

namespace mirvak::base {

namespace {
const std::string kEmpty;
const std::vector<Error> kNoErrors;
}  // namespace

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

Error Error::Wrap(std::string message, Error cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cause = std::move(cause.node_);
  return Error(std::move(n));
}

Error Error::Join(const std::vector<Error>& errors) {
  auto n = std::make_shared<Node>();
  for (const Error& e : errors) {
    if (!e) continue;
    if (!n->joined.empty()) n->message += '\n';
    n->message += e.Message();
    n->joined.push_back(e);
  }
  if (n->joined.empty()) return Error();
  return Error(std::move(n));
}

const std::string& Error::Message() const { return node_ ? node_->message : kEmpty; }

Error Error::Unwrap() const { return node_ ? Error(node_->cause) : Error(); }

const std::vector<Error>& Error::Joined() const { return node_ ? node_->joined : kNoErrors; }

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  if (err.SameAs(target)) return true;
  for (const Error& j : err.Joined()) {
    if (Is(j, target)) return true;
  }
  Error cause = err.Unwrap();
  return cause && Is(cause, target);
}

}  // namespace mirvak::base
