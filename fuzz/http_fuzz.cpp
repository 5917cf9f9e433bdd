// Fuzz target for reading requests: the input's first byte sets how many bytes each read
// delivers (1 to 256), the rest is what a client sends on one connection. It drives the
// listener's own reader through pipelined requests, as a connection does, with small limits
// so that they are reached. Beyond crashes, leaks and undefined behaviour it checks that a
// request that was read stays within the limits and is framed without ambiguity.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "host/request_reader.hpp"
#include "ventrel/support/ascii.hpp"

namespace {

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

constexpr host::ReadLimits kLimits{1024, 4096};

void check_request(const ventrel::server::Request& request, int version) {
  std::size_t header_bytes = request.method.size() + request.path.size() + request.query.size();
  int hosts = 0;
  int chunked = 0;
  for (const auto& [name, value] : request.headers) {
    header_bytes += name.size() + value.size();
    if (ventrel::ascii::iequals(name, "host")) ++hosts;
    if (ventrel::ascii::iequals(name, "transfer-encoding")) {
      std::size_t start = 0;
      while (start <= value.size()) {
        const auto comma = std::min(value.find(',', start), value.size());
        auto coding = std::string_view(value).substr(start, comma - start);
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
          coding.remove_prefix(1);
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
          coding.remove_suffix(1);
        if (!coding.empty()) {
          require(ventrel::ascii::iequals(coding, "chunked"), "a coding other than chunked");
          ++chunked;
        }
        start = comma + 1;
      }
    }
  }
  require(header_bytes <= kLimits.header, "header over the limit");
  require(request.body.size() <= kLimits.body, "body over the limit");
  require(hosts <= 1, "Host more than once");
  require(version < 11 || hosts == 1, "HTTP/1.1 without Host");
  require(chunked <= 1, "chunked more than once");
  require(chunked == 0 || version >= 11, "Transfer-Encoding in HTTP/1.0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  host::RequestReader reader(kLimits);
  std::size_t sent = 0;
  bool body = false;
  reader.start();
  for (;;) {
    switch (reader.parse(body)) {
      case host::RequestReader::State::need_more: {
        if (sent == input.size()) return 0;
        const auto n = std::min(piece, input.size() - sent);
        const auto space = reader.space(n);
        require(space.size() >= n, "no room for a read");
        std::memcpy(space.data(), input.data() + sent, n);
        reader.received(n);
        sent += n;
        break;
      }
      case host::RequestReader::State::refused: {
        const int status = reader.refusal().status;
        require(status == 400 || status == 413 || status == 414 || status == 431 || status == 501,
                "an unexpected refusal");
        return 0;
      }
      case host::RequestReader::State::header_done:
        require(!body, "header_done when the body was asked for");
        body = true;
        break;
      case host::RequestReader::State::done: {
        const int version = reader.version();
        const bool again = reader.keep_alive();
        check_request(reader.take(), version);
        if (!again) return 0;
        reader.start();
        body = false;
        break;
      }
    }
  }
}
