/*
 * Turns a failed operation call into what the HTTP answer needs: a status chosen by the failure's
 * kind and a text that starts with its variant's name.
 */
#include "ventrel/server/error.hpp"

namespace ventrel::server {

std::string_view variant_name(Variant variant) {
  switch (variant) {
    case Variant::ServerError:
      return "ServerError";
    case Variant::Args:
      return "Args";
    case Variant::Deserialization:
      return "Deserialization";
    case Variant::Serialization:
      return "Serialization";
  }
  return "ServerError";
}

int http_status(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::TooManyAttempts:
      return 429;
    case ErrorKind::Unavailable:
    case ErrorKind::WouldWait:  // reaches no one when the host runs it again
      return 503;
    // Bad arguments land here too: InvalidArgument is answered 500, not 400.
    default:
      return 500;
  }
}

std::string error_text(const ServerFnError& error) {
  std::string out(variant_name(error.variant));
  out += '|';
  out += error.message;
  return out;
}

}  // namespace ventrel::server
