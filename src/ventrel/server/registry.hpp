#pragma once

// The process-wide registry of server operations, filled by static registration before
// the entry point runs and read-only afterwards.

#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ventrel/server/context.hpp"
#include "ventrel/server/error.hpp"
#include "ventrel/server/form_args.hpp"
#include "ventrel/server/http.hpp"
#include "ventrel/support/json.hpp"

namespace ventrel::server {

using Handler = std::function<Response(const Request&, const Context&)>;

// Whether what answers a request may wait (on NATS, on other servers), and so where the host
// runs it.
enum class Runs {
  MayWait,  // on a worker
  // Mostly without waiting: first on the thread that does HTTP, with `Context::may_wait`
  // false, and on a worker only when it would wait.
  Quick,
  Now,  // never waits (probes, metrics, files from memory): on the thread that does HTTP
};

// The result JSON of a successful call, or the failure of decoding, running or encoding.
using Outcome = std::expected<std::string, ServerFnError>;
// Decodes the body (already checked to be UTF-8), runs the operation, encodes its result.
using Invoke = std::function<Outcome(const Context&, std::string_view body)>;

// An operation the host serves at `path` for `method`.
struct Operation {
  std::string_view method;
  std::string path;
  // The whole answer to a request: `respond` to what `run` gives.
  Handler handler;
  Runs runs = Runs::MayWait;
  // Decodes the body, runs the operation and encodes its result; the host branches on a
  // failure's kind before answering (running again on a worker what would wait).
  Invoke invoke = {};
};

// The request's body checked to be UTF-8 and invoked.
[[nodiscard]] Outcome run(const Request& request, const Context& context, const Invoke& invoke);

// Answers one request with `outcome`: reads Accept and Referer, writes the JSON or the error
// response, and turns it into a redirect for plain browser form posts.
[[nodiscard]] Response respond(std::string_view path, const Request& request,
                               const Context& context, Outcome outcome);

// `respond` to `run`.
[[nodiscard]] Response handle(std::string_view path, const Request& request, const Context& context,
                              const Invoke& invoke);

// Every registered operation, in registration order.
[[nodiscard]] const std::vector<Operation>& operations();
[[nodiscard]] const Operation* find_operation(std::string_view path);

// Adds an operation from a static initialiser.
struct Registration {
  explicit Registration(Operation operation);
};

// Turns `response` into the 302 of a plain form post to `path`: to the Referer, or "/".
// A failure's text rides along in `__path`/`__err` of an absolute target, followed by
// `__sig` when `sign` is given; a success drops any such pairs left by an earlier failure.
void redirect_form_post(
    Response& response, std::string_view path, std::optional<std::string_view> referer,
    const std::optional<std::string>& failure,
    const std::function<std::string(std::string_view, std::string_view)>& sign = {});

// The failure of a result that cannot be written. The library's own text goes to the log,
// not to the caller: it can quote the value being written.
[[nodiscard]] ServerFnError serialization_failure(const std::exception& e);

// The arguments of operations that take none: any form decodes.
struct NoArgs {};
[[nodiscard]] inline Status read(const args::Node&, std::string_view, NoArgs&) { return {}; }

// The result of operations that return nothing; written as null.
struct Nothing {};
inline void write(json::Writer& w, Nothing) { w.null(); }

template <class T>
void write_result(json::Writer& w, const T& value) {
  write(w, value);
}
template <class T>
void write_result(json::Writer& w, const std::optional<T>& value) {
  if (value) {
    write_result(w, *value);
  } else {
    w.null();
  }
}

// An operation at `path` from a function (const Context&, Args) -> Result<R>; R is written
// by its `write(json::Writer&, const R&)`, an absent optional as null.
template <class Args, class Fn>
[[nodiscard]] Operation make_operation(std::string path, Fn fn, Runs runs = Runs::MayWait) {
  Invoke invoke = [fn](const Context& context, std::string_view body) -> Outcome {
    Args decoded{};
    // Operations without arguments accept any form: nothing in it is worth decoding.
    if constexpr (!std::is_same_v<Args, NoArgs>) {
      auto read = args::decode<Args>(body, context.max_form_pairs);
      if (!read)
        return std::unexpected(ServerFnError{Variant::Args, read.error().message, std::nullopt,
                                             ErrorKind::InvalidArgument});
      decoded = std::move(*read);
    }
    auto result = fn(context, std::move(decoded));
    if (!result)
      return std::unexpected(ServerFnError{Variant::ServerError, result.error().message,
                                           result.error().retry_after_s, result.error().kind});
    try {
      json::Writer w;
      write_result(w, *result);
      return w.take();
    } catch (const std::exception& e) {
      return std::unexpected(serialization_failure(e));
    }
  };
  Handler handler = [path, invoke](const Request& request, const Context& context) {
    return handle(path, request, context, invoke);
  };
  return Operation{"POST", std::move(path), std::move(handler), runs, std::move(invoke)};
}

}  // namespace ventrel::server
