/*
 * Hands out libcurl handles, gives each transfer the same clean starting options and words its
 * failures.
 */
#include "ventrel/support/curl_easy.hpp"

namespace ventrel::http {

CURL* new_easy_handle() {
  // The static keeps the outcome, so after a failed set-up every later call returns null without
  // trying again.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready ? curl_easy_init() : nullptr;
}

void start_transfer(CURL* curl, char* error_buffer, curl_write_callback write,
                    curl_write_callback header, void* transfer) {
  // Clears the previous transfer's options but keeps open connections, which the next transfer can
  // reuse.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, transfer);
}

std::string failure_text(const char* error_buffer, CURLcode code) {
  return error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
}

}  // namespace ventrel::http
