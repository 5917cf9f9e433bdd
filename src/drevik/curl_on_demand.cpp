// libcurl, opened when first called. Only `--repo` fetches anything, yet linking
// libcurl loads it and its TLS, Kerberos and LDAP libraries at every start (about
// 20 ms, a good share of checking a large local site). These definitions of the
// calls the library makes take the place of libcurl's at link time (drevik links
// with --as-needed) and forward each call to libcurl opened on first use.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

void* library() {
  static void* const lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  return lib;
}

// libcurl's function `name`, of type F; null when libcurl cannot be opened.
template <class F>
F* lookup(const char* name) {
  void* lib = library();
  return lib ? reinterpret_cast<F*>(dlsym(lib, name)) : nullptr;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  static auto* const fn = lookup<CURLcode(long)>("curl_global_init");
  return fn ? fn(flags) : CURLE_FAILED_INIT;
}

curl_version_info_data* curl_version_info(CURLversion age) {
  static auto* const fn = lookup<curl_version_info_data*(CURLversion)>("curl_version_info");
  return fn ? fn(age) : nullptr;
}

CURL* curl_easy_init() {
  static auto* const fn = lookup<CURL*()>("curl_easy_init");
  return fn ? fn() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
  static auto* const fn = lookup<void(CURL*)>("curl_easy_cleanup");
  if (fn) fn(handle);
}

void curl_easy_reset(CURL* handle) {
  static auto* const fn = lookup<void(CURL*)>("curl_easy_reset");
  if (fn) fn(handle);
}

CURLcode curl_easy_perform(CURL* handle) {
  static auto* const fn = lookup<CURLcode(CURL*)>("curl_easy_perform");
  return fn ? fn(handle) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  static auto* const fn = lookup<const char*(CURLcode)>("curl_easy_strerror");
  return fn ? fn(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  static auto* const fn = lookup<curl_slist*(curl_slist*, const char*)>("curl_slist_append");
  return fn ? fn(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  static auto* const fn = lookup<void(curl_slist*)>("curl_slist_free_all");
  if (fn) fn(list);
}

// Options carry one argument whose type the option's number range gives.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  static auto* const fn = lookup<CURLcode(CURL*, CURLoption, ...)>("curl_easy_setopt");
  if (!fn) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = fn(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = fn(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = fn(handle, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = fn(handle, option, va_arg(args, curl_off_t));
  } else {
    code = fn(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

// Every piece of information is written through one pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  static auto* const fn = lookup<CURLcode(CURL*, CURLINFO, ...)>("curl_easy_getinfo");
  if (!fn) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return fn(handle, info, out);
}

}  // extern "C"
