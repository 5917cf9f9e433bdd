/*
 * Sends HTTP requests through one libcurl handle that lives as long as the object, so cookies from
 * one response go out with later requests. get and post both end in perform, which sets the
 * options, lets two callbacks fill the response and reads status and address afterwards. cookie
 * looks into the jar of the same handle.
 */
#include "support/browser.hpp"

#include <curl/curl.h>

#include <sstream>
#include <stdexcept>

namespace ventrel::testing {

namespace {

// The body may arrive in several pieces, so each is appended. Returning a count other than the one
// received makes libcurl abort the transfer.
std::size_t take_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::size_t take_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* response = static_cast<Browser::Response*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.starts_with("HTTP/")) {  // a new response after a redirect
    // Only the last response is reported; cookies set on earlier hops are still in the jar.
    response->set_cookies.clear();
    response->location.reset();
  }
  // Split at the first colon, so the colons inside an absolute address stay in the value.
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // Header names may come in any case. The cast matters because passing a negative char to
    // tolower is undefined.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "set-cookie") response->set_cookies.push_back(value);
    if (name == "location") response->location = value;
  }
  return size * count;
}

}  // namespace

Browser::Browser() : handle_(curl_easy_init()) {
  curl_easy_setopt(static_cast<CURL*>(handle_), CURLOPT_COOKIEFILE, "");  // the engine on
}

Browser::~Browser() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

Browser::Response Browser::get(const std::string& url, bool follow) {
  return perform(url, nullptr, {}, follow);
}

// Redirects are not followed, so the caller sees the 302 and its location. An empty body still
// makes a POST, since perform only tests the pointer for null.
Browser::Response Browser::post(const std::string& url, const std::string& body,
                                const std::vector<std::pair<std::string, std::string>>& headers) {
  return perform(url, &body, headers, false);
}

Browser::Response Browser::perform(const std::string& url, const std::string* body,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   bool follow) {
  // Options stay on the handle between requests, so each call sets them again, including the
  // switch between POST and GET.
  auto* curl = static_cast<CURL*>(handle_);
  Response response;
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers)
    list = curl_slist_append(list, (name + ": " + value).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if (body != nullptr) {
    // libcurl keeps this pointer without copying the text, so the body must live until the
    // transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 20L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &take_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &take_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
  const auto code = curl_easy_perform(curl);
  // Detached before it is freed, or the handle would keep a dangling list. Both steps come before
  // the throw, so a failed transfer frees the list too.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  // Only a failed transfer throws; a 404 or 500 is returned as a normal response.
  if (code != CURLE_OK)
    throw std::runtime_error("request to " + url + " failed: " + curl_easy_strerror(code));
  long status = 0;
  // libcurl writes a long here, so the int in the response cannot be passed directly.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  const char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  response.url = effective != nullptr ? effective : url;
  return response;
}

std::optional<std::string> Browser::cookie(const std::string& name) const {
  curl_slist* cookies = nullptr;
  curl_easy_getinfo(static_cast<CURL*>(handle_), CURLINFO_COOKIELIST, &cookies);
  std::optional<std::string> found;
  for (auto* item = cookies; item != nullptr; item = item->next) {
    // Netscape format: domain, flag, path, secure, expiry, name, value (tab separated).
    std::istringstream fields(item->data);
    std::string field;
    std::vector<std::string> parts;
    while (std::getline(fields, field, '\t')) parts.push_back(field);
    // A cookie with an empty value ends at the last tab and gives six parts, so it is reported as
    // an empty string and not as absent. If several entries share the name, the last one listed
    // wins.
    if (parts.size() >= 6 && parts[5] == name) found = parts.size() >= 7 ? parts[6] : "";
  }
  curl_slist_free_all(cookies);
  return found;
}

}  // namespace ventrel::testing
