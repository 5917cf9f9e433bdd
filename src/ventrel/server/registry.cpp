/*
 * Keeps the list of operations and carries a request through one of them. handle passes the
 * outcome of run, which checks the body and invokes the operation, to respond, which turns it into
 * a JSON or error response. When the client accepts HTML, respond finally hands that response to
 * redirect_form_post. The list is shared by the whole process and has no lock, so registering must
 * be over before other threads look anything up.
 */
#include "ventrel/server/registry.hpp"

#include "ventrel/support/base64.hpp"
#include "ventrel/support/log.hpp"
#include "ventrel/support/utf8.hpp"
#include "ventrel/url/form.hpp"
#include "ventrel/url/url.hpp"

namespace ventrel::server {

namespace {

// A local static is built on first use, so a Registration in another source file may run before
// this file's own statics are set up.
std::vector<Operation>& registry() {
  static std::vector<Operation> entries;
  return entries;
}

// The query without the pairs an earlier failure left behind; other pairs keep their bytes.
std::optional<std::string> without_error_pairs(std::string_view query) {
  std::string kept;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // The name is compared in decoded form, so an escaped spelling is dropped too:
    // "a=1&__err=x&b=2" leaves "a=1&b=2".
    const auto decoded = form::parse(pair);
    if (!decoded.empty() && (decoded.front().first == "__path" ||
                             decoded.front().first == "__err" || decoded.front().first == "__sig"))
      continue;
    if (!kept.empty()) kept += '&';
    kept += pair;
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

}  // namespace

const std::vector<Operation>& operations() { return registry(); }

ServerFnError serialization_failure(const std::exception& e) {
  log::emit(log::Level::Error, "ventrel::server", "cannot encode a result as JSON",
            {{"error", e.what()}});
  return ServerFnError{Variant::Serialization, "the result cannot be encoded as JSON"};
}

// The first registered match wins, and the method is not compared. The pointer refers into the
// vector, so it holds only until the next registration.
const Operation* find_operation(std::string_view path) {
  for (const auto& operation : registry())
    if (operation.path == path) return &operation;
  return nullptr;
}

Registration::Registration(Operation operation) { registry().push_back(std::move(operation)); }

void redirect_form_post(
    Response& response, std::string_view path, std::optional<std::string_view> referer,
    const std::optional<std::string>& failure,
    const std::function<std::string(std::string_view, std::string_view)>& sign) {
  std::string target(referer.value_or("/"));
  // A target that does not parse as a URL is used as it came, without the failure pairs.
  if (auto url = url::parse(target)) {
    if (failure) {
      url->append_form_pair("__path", path);
      url->append_form_pair("__err", base64::url(*failure, base64::Padding::Keep));
      // The signature covers the plain error text, not its base64 form.
      if (sign) url->append_form_pair("__sig", sign(path, *failure));
    } else if (const auto query = url->query()) {
      url->set_query(without_error_pairs(*query));
    }
    target = url->href();
  }
  response.status = 302;
  response.headers.emplace_back("Location", std::move(target));
}

Outcome run(const Request& request, const Context& context, const Invoke& invoke) {
  // Invoke expects a body already known to be UTF-8, so a bad one fails here before the operation
  // starts.
  if (!utf8::is_valid(request.body))
    return std::unexpected(ServerFnError{Variant::Deserialization,
                                         "request body is not valid UTF-8", std::nullopt,
                                         ErrorKind::InvalidArgument});
  return invoke(context, request.body);
}

Response handle(std::string_view path, const Request& request, const Context& context,
                const Invoke& invoke) {
  return respond(path, request, context, run(request, context, invoke));
}

Response respond(std::string_view path, const Request& request, const Context& context,
                 Outcome outcome) {
  const auto accept = request.header("accept");
  const bool form_post = accept && accept->find("text/html") != std::string_view::npos;
  const auto referer = request.header("referer");

  Response response;
  std::optional<std::string> failure;
  if (outcome) {
    response.status = 200;
    response.headers.emplace_back("Content-Type", "application/json");
    response.body = std::move(*outcome);
  } else {
    const auto& error = outcome.error();
    failure = error_text(error);
    response.status = http_status(error.kind);
    // A refusal that carries no wait time of its own asks for one second.
    if (error.kind == ErrorKind::TooManyAttempts)
      response.headers.emplace_back("Retry-After", std::to_string(error.retry_after_s.value_or(1)));
    response.headers.emplace_back("Content-Type", "text/plain");
    response.headers.emplace_back("serverfnerror", std::string(path));
    // A redirected form post is no answer to try again.
    if (error.kind == ErrorKind::Unavailable && !form_post)
      response.headers.emplace_back("Retry-After", "1");
    response.body = *failure;
  }
  // Comes last because it replaces the status set above with 302; the body and the headers added
  // so far stay.
  if (form_post) redirect_form_post(response, path, referer, failure, context.sign_failure);
  return response;
}

}  // namespace ventrel::server
