#pragma once

// The libcurl set-up the library's two HTTP clients share: the general one (http_client.cpp)
// and the guarded fetch of resources (resource/http_get.cpp).

#include <curl/curl.h>

#include <string>

namespace ventrel::http {

// A new easy handle, libcurl's global state set up first (once, before any handle, never
// concurrently); null when either fails.
[[nodiscard]] CURL* new_easy_handle();

// Readies `curl` for a transfer afresh: no signals, libcurl's own failure text into
// `error_buffer` (CURL_ERROR_SIZE bytes), the body through `write` and each header line
// through `header`, both handed `transfer`.
void start_transfer(CURL* curl, char* error_buffer, curl_write_callback write,
                    curl_write_callback header, void* transfer);

// What a failed transfer says: libcurl's error buffer when it holds a text, else the code's.
[[nodiscard]] std::string failure_text(const char* error_buffer, CURLcode code);

}  // namespace ventrel::http
