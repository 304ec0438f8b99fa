// The server requests of the engine: one stream each to a reserved "mirvak:" destination.
#include "core/requests.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "base/json.h"
#include "core/engine.h"
#include "core/engine_loop.h"
#include "session/stream.h"

namespace mirvak::core {

using base::Bytes;
using base::Error;
using base::Result;

namespace {

// The view borrows the storage of s and copies nothing, so s must outlive it. ClaimReferral relies
// on ask copying the bytes while its local string is still alive.
base::ByteView bytesOf(std::string_view s) {
  return base::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::string textOf(const Bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The read buffer of a request: answers are small, and never more than the limit is read.
constexpr std::size_t kReadChunk = 16 * 1024;

}  // namespace

// All or nothing: one device that is not an object, or one field that fails to read, fails the
// whole answer and drops the devices read so far. A missing or null "devices" is no error and
// gives an empty list with JSON still filled in.
Result<DevicesFull> ParseDevicesFull(std::string_view answer) {
  Result<base::json::Value> doc = base::json::Parse(answer);
  if (!doc) return doc.error();
  Result<base::json::ObjectReader> rd = base::json::ObjectReader::From(*doc, "core.DevicesFull");
  if (!rd) return rd.error();
  DevicesFull out;
  out.JSON = std::string(answer);
  const base::json::Value* list = rd->Find("devices");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return rd->TypeError("devices", *list, "[]core.Device");
  for (const base::json::Value& item : *list) {
    Result<base::json::ObjectReader> dr = base::json::ObjectReader::From(item, "core.Device");
    if (!dr) return dr.error();
    Device d;
    if (Error e = dr->String("key", d.Key)) return e;
    if (Error e = dr->String("model", d.Model)) return e;
    if (Error e = dr->String("platform", d.Platform)) return e;
    if (Error e = dr->Int64("last", d.Last)) return e;
    out.Devices.push_back(std::move(d));
  }
  return out;
}

// Both conditions must hold: reset details are present and err really is a stream reset. Code 6
// then gives kExpired, while code 0, which request uses for its own time limit, reaches the
// default and leaves err as it was.
Error registerError(const Error& err, const std::optional<session::ResetError>& reset) {
  if (!reset || !base::Is(err, session::kStreamReset)) return err;
  switch (reset->Code) {
    case 5:
      return kNoVolume;
    case 6:
      return kExpired;
    case 7:
      return kLoggedOut;
    case 8:
      return kEmergencyUsed;
    case 9:
      return kOldKey;
    default:
      return err;
  }
}

// The request splits at its first colon, so "abc:d:e" gives sub "abc" and secret "d:e". Without a
// colon the whole text becomes sub and secret is empty. The value of replace travels only in the
// JSON form.
std::string RegisterBody(std::string_view request, std::string_view model,
                         std::string_view platform, std::string_view replace) {
  if (model.empty() && platform.empty()) return std::string(request);
  const std::size_t colon = request.find(':');
  base::json::Value v = base::json::Value::object();
  v["sub"] = std::string(request.substr(0, colon));
  v["secret"] = colon == std::string_view::npos ? std::string() : std::string(request.substr(colon + 1));
  v["model"] = std::string(model);
  v["platform"] = std::string(platform);
  v["choose"] = true;
  v["replace"] = std::string(replace);
  std::string out = base::json::Encode(v);
  v.clear();
  return out;
}

// io and body are held by reference across every suspension, so the caller must keep both alive
// until this finishes; request does so by awaiting it with both in its own frame.
asio::awaitable<Result<Bytes>> exchangeOn(session::StreamIO& io, base::ByteView body,
                                          std::size_t limit, bool writeErrors) {
  if (!body.empty()) {
    session::WriteResult w = co_await io.Write(body);
    // With writeErrors false a failed write is passed over and the answer is still read, so the
    // outcome then depends on the reading alone.
    if (w.err && writeErrors) co_return w.err;
  }
  (void)io.CloseWrite();
  Bytes out;
  Bytes buf(std::min(limit, kReadChunk));
  while (out.size() < limit) {
    // Capping each read at what is left keeps out from passing limit. With limit 5800 and 5000
    // bytes read, room is 800; once out is full the loop ends without an error, even if more would
    // follow.
    const std::size_t room = std::min(buf.size(), limit - out.size());
    Result<std::size_t> r = co_await io.Read(base::MutableByteView(buf.data(), room));
    if (!r) {
      // The end of the stream is the normal way out and keeps what was read. Any other error
      // discards the partial answer.
      if (base::Is(r.error(), session::kEOF)) break;
      co_return r.error();
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  co_return out;
}

// ---- On the loop ----

namespace {

// Tells the server the app version again (after a registration); counted in `requests`.
asio::awaitable<void> versionAgain(std::shared_ptr<Engine::Loop> l, std::string app) {
  // Takes back the count that registerReplacing added before spawning this task. Being a
  // destructor, it runs however the coroutine ends.
  struct done {
    Engine::Loop* l;
    ~done() { l->requests--; }
  } d{l.get()};
  (void)co_await l->request(std::string(kDestVersion), Bytes(app.begin(), app.end()),
                            kAnswerLimitSmall, /*writeErrors=*/false);
}

}  // namespace

asio::awaitable<requestResult> Engine::Loop::request(std::string dest, Bytes body,
                                                     std::size_t limit, bool writeErrors) {
  requestResult out;
  // Dialing comes before the time limit is created, so RequestTimeout covers only the exchange. A
  // failed dial leaves out.reset empty, and registerError then passes its error through unchanged.
  Result<std::shared_ptr<session::Stream>> st = co_await Dial(std::move(dest));
  if (!st) {
    out.answer = st.error();
    co_return out;
  }
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  session::StreamIO sio(ex, *st);
  // The time limit: once it passes, the stream is reset with code 0 and that local reset is
  // the request's error.
  const session::Context bound = session::Context::Background(ex).WithTimeout(o.timing.RequestTimeout);
  std::optional<Result<Bytes>> r =
      co_await session::UntilDone(exchangeOn(sio, body, limit, writeErrors), bound);
  // An empty optional means the bound ended the wait before the exchange gave a result. The
  // stream's own error is preferred, with a built reset of code 0 as the fallback, so *r below
  // always holds a value.
  if (!r) {
    sio.Reset(0);
    const Error& e = (*st)->Err();
    r = e ? e : session::ResetError{0, false}.Err();
  }
  if (!*r) out.reset = (*st)->ResetInfo();
  (void)sio.Close();
  out.answer = std::move(*r);
  co_return out;
}

asio::awaitable<Result<std::string>> Engine::Loop::registerReplacing(std::string replace,
                                                                     core::Config config,
                                                                     DevicesFull* full) {
  Result<crypto::Key> k = crypto::DecodeKey(config.Key);
  // The config must carry the private key this loop runs with; a key that does not decode is
  // treated like a different one.
  if (!k || *k != staticKeys.Private) co_return kNewKey;
  Result<std::string> req = config.RegisterRequest();
  if (!req) co_return req.error();
  std::string body = RegisterBody(*req, o.Model, o.Platform, replace);
  requestResult r = co_await request(std::string(kDestRegister), Bytes(body.begin(), body.end()),
                                     kAnswerLimitRegister, /*writeErrors=*/true);
  std::fill(body.begin(), body.end(), '\0');
  if (!r.answer) co_return registerError(r.answer.error(), r.reset);
  std::string answer = textOf(*r.answer);
  // A full account is reported in a normally ended answer, not by a reset, so the first character
  // decides: "{" leads to kDevicesFull or a parse error, and anything else is returned as trimmed
  // text.
  if (!answer.empty() && answer.front() == '{') {
    Result<DevicesFull> d = ParseDevicesFull(answer);
    if (!d) co_return d.error();
    if (full != nullptr) *full = std::move(*d);
    co_return kDevicesFull;
  }
  if (!app.empty()) {
    // The server learns the app version of the new registration.
    requests++;
    // Detached, so the registration result does not wait for it. The count is raised before the
    // spawn to cover the task before it first runs, and the shared pointer keeps the loop alive
    // meanwhile.
    asio::co_spawn(co_await asio::this_coro::executor, versionAgain(shared_from_this(), app),
                   asio::detached);
  }
  co_return std::string(TrimSpace(answer));
}

bool Engine::Loop::wantsRegister(const core::Config& config) {
  bool notListed = false;
  if (cur) notListed = cur->TakeNotListed();
  Result<crypto::Key> k = crypto::DecodeKey(config.Key);
  if (!k || *k != staticKeys.Private) return false;
  // With a matching key and Access set, an empty Token gives true; a Token that is set gives true
  // only if the current session reported notListed. An empty Access always gives false.
  return !config.Access.empty() && (config.Token.empty() || notListed);
}

// ---- Engine operations ----

namespace {

asio::awaitable<Result<Bytes>> answerOf(std::shared_ptr<Engine::Loop> l, std::string dest,
                                        Bytes body, std::size_t limit, bool writeErrors,
                                        bool mapRefusals) {
  requestResult r = co_await l->request(std::move(dest), std::move(body), limit, writeErrors);
  if (mapRefusals && !r.answer) co_return registerError(r.answer.error(), r.reset);
  co_return std::move(r.answer);
}

// dest is copied into a string and body moved into the lambda, because the work runs on the loop.
// The lambda then passes copies to answerOf, whose by-value parameters live in the coroutine
// itself.
Result<Bytes> run(const std::shared_ptr<Engine::Loop>& l, std::string_view dest, Bytes body,
                  std::size_t limit, bool writeErrors, bool mapRefusals = false) {
  return l->await<Result<Bytes>>(
      [l, d = std::string(dest), body = std::move(body), limit, writeErrors, mapRefusals] {
        return answerOf(l, d, body, limit, writeErrors, mapRefusals);
      },
      Result<Bytes>(session::kSessionClosed));
}

}  // namespace

Result<Bytes> Engine::LatestVersion(std::string_view app) {
  std::shared_ptr<Loop> l = l_;
  // Stored before the request is made, so that a later registration can send the same version
  // again through versionAgain.
  l->call([l, a = std::string(app)] { l->app = a; });
  return run(l, kDestVersion, Bytes(app.begin(), app.end()), kAnswerLimitSmall,
             /*writeErrors=*/false);
}

Result<Bytes> Engine::Account() { return run(l_, kDestAccount, {}, kAnswerLimitSmall, true); }

Result<Bytes> Engine::Places() { return ask(kDestPlace, {}); }

Result<Bytes> Engine::Referrals() { return ask(kDestReferrals, {}); }

Result<Bytes> Engine::ClaimReferral(std::int64_t id) {
  const std::string body = std::to_string(id);
  return ask(kDestClaim, bytesOf(body));
}

Result<Bytes> Engine::Emergency() {
  return run(l_, kDestEmergency, {}, kAnswerLimitSmall, true, /*mapRefusals=*/true);
}

Result<Bytes> Engine::ask(std::string_view dest, base::ByteView body, std::size_t limit) {
  return run(l_, dest, Bytes(body.begin(), body.end()), limit, /*writeErrors=*/true);
}

Result<std::string> Engine::RegisterReplacing(std::string_view replace, const core::Config& config,
                                              DevicesFull* full) {
  if (!sameKey(config)) return kNewKey;
  std::shared_ptr<Loop> l = l_;
  // The devices are taken on the loop and handed over only once the request is over.
  auto got = std::make_shared<DevicesFull>();
  Result<std::string> r = l->await<Result<std::string>>(
      [l, rep = std::string(replace), config, got] {
        return l->registerReplacing(rep, config, got.get());
      },
      Result<std::string>(session::kSessionClosed));
  // The caller's object is written only for kDevicesFull; on success or any other error it stays
  // untouched.
  if (!r && base::Is(r.error(), kDevicesFull) && full != nullptr) *full = *got;
  return r;
}

bool Engine::WantsRegister(const core::Config& config) {
  std::shared_ptr<Loop> l = l_;
  return l->call([l, config] { return l->wantsRegister(config); });
}

bool Engine::sameKey(const core::Config& config) const {
  Result<crypto::Key> k = crypto::DecodeKey(config.Key);
  return k && *k == l_->staticKeys.Private;
}

}  // namespace mirvak::core
