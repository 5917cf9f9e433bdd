#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ventrel/server/app_state.hpp"
#include "ventrel/server/form_args.hpp"
#include "ventrel/server/http.hpp"
#include "ventrel/support/error.hpp"
#include "ventrel/support/json.hpp"

namespace ventrel::server {

// The request's session as the host's session layer keeps it.
class Session {
 public:
  virtual ~Session() = default;
  // The value stored under `key`, nothing when the session has none; a failure carries
  // the session store's description.
  [[nodiscard]] virtual Result<std::optional<json::Value>> get(std::string_view key) = 0;
};

// The failure of an operation that needs a session where the host has no session layer.
inline constexpr std::string_view kNoSession = "no session layer is installed";

// What the host provides around every handler call.
struct Context {
  const AppState& state;
  // Null when the host has no session layer; operations that need one then fail with
  // `kNoSession`.
  Session* session = nullptr;
  // The most name=value pairs an argument form may carry.
  std::size_t max_form_pairs = args::kDefaultMaxPairs;
  // False on the thread that does HTTP, which must never wait: an operation that finds it
  // would (a store read) fails with `ErrorKind::WouldWait` before doing anything, and is run
  // again where waiting is allowed.
  bool may_wait = true;
  // Signs a failure that a plain form post carries back in its redirect (the operation's
  // path and the error text), so that pages can tell the host's own failures from crafted
  // ones; without it the redirect carries no signature.
  std::function<std::string(std::string_view path, std::string_view error_text)> sign_failure = {};
  // The request being answered (its headers, the client's address); null when the operation
  // is called from elsewhere.
  const Request* request = nullptr;
};

}  // namespace ventrel::server
