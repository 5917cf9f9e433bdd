#include "host/request_reader.hpp"

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "ventrel/support/ascii.hpp"

namespace host {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using ventrel::server::Request;

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Builds the frame's request straight from the parser's callbacks: fields in the order sent,
// the body in one string. Trailer fields are counted against the header limit and dropped, so
// that nothing sent after the body can pass for a header.
class Parser final : public http::basic_parser<true> {
 public:
  Parser(Request& request, std::size_t header_limit)
      : request_(request), header_limit_(header_limit) {}

  // Set when the header is well formed but not acceptable.
  std::optional<Unreadable> refusal;
  // Bytes of the request line and header, once the header is whole.
  std::size_t header_bytes = 0;
  std::uint64_t chunk_left = 0;
  int version = 11;

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int http_version, beast::error_code&) override {
    request_.method.assign(method.data(), method.size());
    auto [path, query] = split_target(std::string_view(target.data(), target.size()));
    request_.path = std::move(path);
    request_.query = std::move(query);
    version = http_version;
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = http::error::bad_version;  // never called on a request parser
  }

  void on_field_impl(http::field field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (is_header_done()) {
      trailer_bytes_ += name.size() + value.size() + 4;  // "name: value\r\n"
      if (header_bytes + trailer_bytes_ > header_limit_) ec = http::error::header_limit;
      return;
    }
    if (field == http::field::host) ++hosts_;
    if (field == http::field::transfer_encoding) codings_.emplace_back(value.data(), value.size());
    request_.headers.emplace_back(std::string(name.data(), name.size()),
                                  std::string(value.data(), value.size()));
  }

  void on_header_impl(beast::error_code& ec) override {
    if (hosts_ > 1) {
      refuse("Host given more than once");
    } else if (hosts_ == 0 && version >= 11) {
      refuse("no Host");
    } else if (!codings_.empty()) {
      check_codings();
    }
    if (refusal) ec = http::error::bad_value;
  }

  // Only the chunked coding frames a request body here; anything else leaves its length
  // unknown, and a peer that reads it differently would take the rest for another request.
  void check_codings() {
    if (version < 11) {
      refuse("Transfer-Encoding in an HTTP/1.0 request");
      return;
    }
    std::vector<std::string_view> codings;
    for (const std::string_view value : codings_) {
      std::size_t start = 0;
      while (start <= value.size()) {
        const auto comma = std::min(value.find(',', start), value.size());
        if (const auto coding = trim(value.substr(start, comma - start)); !coding.empty())
          codings.push_back(coding);
        start = comma + 1;
      }
    }
    const auto chunked = [](std::string_view coding) {
      return ventrel::ascii::iequals(coding, "chunked");
    };
    if (codings.empty() || !chunked(codings.back())) {
      refuse("Transfer-Encoding without chunked last");
    } else if (std::count_if(codings.begin(), codings.end(), chunked) > 1) {
      refuse("Transfer-Encoding with chunked more than once");
    } else if (codings.size() > 1) {
      refusal = Unreadable{501, "transfer coding not implemented",
                           "Transfer-Encoding other than chunked"};
    }
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    if (length) request_.body.reserve(static_cast<std::size_t>(*length));
  }

  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t size, beast::string_view, beast::error_code&) override {
    chunk_left = size;
  }

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    request_.body.append(body.data(), body.size());
    chunk_left -= body.size();
    return body.size();
  }

  void on_finish_impl(beast::error_code&) override {}

  void refuse(std::string reason) { refusal = Unreadable{400, "bad request", std::move(reason)}; }

  Request& request_;
  std::size_t header_limit_;
  std::size_t trailer_bytes_ = 0;
  int hosts_ = 0;
  std::vector<std::string> codings_;
};

// A line feed not preceded by a carriage return: lines end in CRLF, and a parser that waits
// for one would hold the connection until a timeout.
bool has_bare_line_feed(std::string_view bytes, std::size_t from) {
  for (auto at = bytes.find('\n', from); at != std::string_view::npos;
       at = bytes.find('\n', at + 1))
    if (at == 0 || bytes[at - 1] != '\r') return true;
  return false;
}

}  // namespace

struct RequestReader::Impl {
  explicit Impl(ReadLimits l) : limits(l) {}

  ReadLimits limits;
  beast::flat_buffer buffer;
  Request request;
  std::optional<Parser> parser;
  Unreadable refusal;
  std::size_t header_used = 0;  // header bytes the parser has taken so far
  std::size_t checked = 0;      // bytes at the buffer's front already searched for bare LFs

  std::string_view buffered() const {
    const auto data = buffer.cdata();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  State refuse(int status, std::string body, std::string reason) {
    refusal = Unreadable{status, std::move(body), std::move(reason)};
    return State::refused;
  }

  State refuse(const beast::error_code& ec) {
    if (parser->refusal) {
      refusal = *parser->refusal;
      return State::refused;
    }
    if (ec == http::error::header_limit) {
      if (!parser->is_header_done())
        // Unparsed bytes start at the request line (the parser may wait for the whole header
        // before it takes even that): without a line end it was the request line that did
        // not fit.
        return request.method.empty() && buffered().find("\r\n") == std::string_view::npos
                   ? refuse(414, "URI too long", "request line over the limit")
                   : refuse(431, "request header fields too large", "header over the limit");
      return refuse(431, "request header fields too large", "trailer over the limit");
    }
    if (ec == http::error::body_limit)
      return refuse(413, "content too large", "body over the limit");
    return refuse(400, "bad request", ec.message());
  }

  // Everything received is parsed as far as it goes; checks what waits for more.
  State waiting(bool body) {
    const auto rest = buffered();
    if (!parser->is_header_done()) {
      if (header_used + rest.size() >= limits.header) {
        beast::error_code ec = http::error::header_limit;
        return refuse(ec);
      }
    } else if (!body || !parser->chunked() || parser->chunk_left > 0 || rest.empty()) {
      return State::need_more;
    } else if (parser->header_bytes + rest.size() > limits.header) {
      // A chunk line or the trailer section that does not end.
      // The last chunk's size is all zeros; what follows it is the trailer section.
      const auto line = rest.substr(rest.starts_with("\r\n") ? 2 : 0);
      const auto zeros = line.find_first_not_of('0');
      const bool last =
          zeros != 0 && (zeros == std::string_view::npos || !ventrel::ascii::is_hex(line[zeros]));
      return last ? refuse(431, "request header fields too large", "trailer over the limit")
                  : refuse(400, "bad request", "chunk line over the limit");
    }
    // Whole lines wait here: the header's, or between chunks the chunk lines and trailers.
    if (has_bare_line_feed(rest, checked)) return refuse(400, "bad request", "bare LF");
    checked = rest.size();
    return State::need_more;
  }

  State parse(bool body) {
    parser->eager(body);
    for (;;) {
      if (body ? parser->is_done() : parser->is_header_done()) break;
      const auto rest = buffered();
      if (rest.empty()) return waiting(body);
      const bool in_header = !parser->is_header_done();
      // Between chunks Beast assumes a call sees at least five bytes once it has found the
      // last chunk (it asserts so), which bytes arriving one at a time break. Every valid
      // continuation from there is at least that long ("0\r\n\r\n"), so waiting costs
      // nothing.
      if (!in_header && parser->chunked() && parser->chunk_left == 0 && rest.size() < 5)
        return waiting(body);
      // The header may not use more than the limit, however it arrives.
      const auto take =
          in_header ? std::min(rest.size(), limits.header - header_used) : rest.size();
      if (take == 0) return waiting(body);
      beast::error_code ec;
      const auto used = parser->put(boost::asio::const_buffer(rest.data(), take), ec);
      buffer.consume(used);
      if (used > 0) checked = 0;
      if (in_header) {
        header_used += used;
        if (parser->is_header_done()) parser->header_bytes = header_used;
      }
      if (ec == http::error::need_more) return waiting(body);
      if (ec) return refuse(ec);
      if (used == 0) return waiting(body);
    }
    return parser->is_done() ? State::done : State::header_done;
  }
};

RequestReader::RequestReader(ReadLimits limits) : impl_(std::make_unique<Impl>(limits)) {}

RequestReader::~RequestReader() = default;

std::span<char> RequestReader::space(std::size_t n) {
  const auto room = impl_->buffer.prepare(n);
  return {static_cast<char*>(room.data()), room.size()};
}

void RequestReader::received(std::size_t n) { impl_->buffer.commit(n); }

bool RequestReader::has_buffered() const { return impl_->buffer.size() > 0; }

void RequestReader::discard() { impl_->buffer.clear(); }

void RequestReader::start() {
  impl_->request = Request{};
  impl_->parser.emplace(impl_->request, impl_->limits.header);
  impl_->parser->header_limit(static_cast<std::uint32_t>(impl_->limits.header));
  impl_->parser->body_limit(impl_->limits.body);
  impl_->header_used = 0;
  impl_->checked = 0;
}

RequestReader::State RequestReader::parse(bool body) {
  try {
    return impl_->parse(body);
  } catch (const std::exception& e) {
    // Beast reports some malformed input by throwing; no input may end the process.
    return impl_->refuse(400, "bad request", std::string("unparsable request: ") + e.what());
  }
}

const Unreadable& RequestReader::refusal() const { return impl_->refusal; }

const Request& RequestReader::request() const { return impl_->request; }

int RequestReader::version() const { return impl_->parser->version; }

bool RequestReader::keep_alive() const { return impl_->parser->keep_alive(); }

Request RequestReader::take() { return std::move(impl_->request); }

std::pair<std::string, std::string> split_target(std::string_view target) {
  const auto scheme_end = target.find("://");
  if (!target.starts_with('/') && scheme_end != std::string_view::npos) {
    // Absolute form: the authority is dropped; "http://h?q" has the path "/".
    const auto path = target.find_first_of("/?", scheme_end + 3);
    target = path == std::string_view::npos ? std::string_view() : target.substr(path);
  }
  const auto question = target.find('?');
  std::string path(target.substr(0, question));
  if (path.empty()) path = "/";
  std::string query;
  if (question != std::string_view::npos) query = std::string(target.substr(question + 1));
  return {std::move(path), std::move(query)};
}

}  // namespace host
