// The URL Standard's basic URL parser: the state machine over one input, and the entry points.

#include <algorithm>
#include <charconv>

#include "ventrel/support/utf8.hpp"
#include "ventrel/url/builder.hpp"
#include "ventrel/url/percent_encoding.hpp"

namespace ventrel::url {

namespace {

constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kOpaqueBase = "relative URL with a cannot-be-a-base base";
constexpr std::string_view kInvalidPort = "invalid port number";

// Both "C:" and "C|" count, and the length test comes first so that s[0] and s[1] exist.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// The letter has to be a whole segment: "C:/x", "C:?q" and plain "C:" qualify, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

bool is_single_dot_segment(std::string_view s) { return s == "." || ascii::iequals(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || ascii::iequals(s, ".%2e") || ascii::iequals(s, "%2e.") ||
         ascii::iequals(s, "%2e%2e");
}

}  // namespace

// Drops leading and trailing C0 controls and spaces and every tab and newline, and
// replaces bytes that are not UTF-8, copying only when something changes.
std::string_view Builder::preprocess(std::string_view input) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
  // trimmed as if they were controls.
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  // The ends are trimmed first, so the outer bytes left are above 0x20 and dropping inner tabs and
  // newlines cannot expose a new space to trim.
  if (kTabOrNewline.find_in(input, 0) != input.size()) {
    s_.input.clear();
    for (const char c : input) {
      if (c != '\t' && c != '\n' && c != '\r') s_.input += c;
    }
    input = s_.input;
  }
  if (!utf8::is_valid(input)) {
    // input may by now view s_.input, so the repaired text needs a buffer of its own; reusing
    // s_.input would destroy the source.
    s_.sanitized.clear();
    utf8::append_replacing_invalid(s_.sanitized, input);
    input = s_.sanitized;
  }
  return input;
}

// Removes the last path segment, except a file URL's lone drive letter ("C:").
void Builder::shorten_path() {
  auto& path = r_.path;
  if (path.empty()) return;
  // "/a/b" becomes "/a" and "/a" becomes empty. A non-empty path has to contain a "/" here, or
  // npos would be passed to resize.
  const std::size_t last = path.rfind('/');
  // For "/C:" the last slash is at 0 and the rest is a drive, so ".." cannot climb above it;
  // "/C:/a" still shortens to "/C:".
  if (last == 0 && r_.special && r_.special->scheme == "file" &&
      is_normalized_windows_drive_letter(std::string_view(path).substr(1))) {
    return;
  }
  path.resize(last);
}

// Needs base_ to be set. The base's parts are already parsed, so they bypass parse_host.
void Builder::copy_base_authority() {
  r_.username = base_->username();
  r_.password = base_->password();
  r_.host = base_->host();
  r_.host_kind = base_->host_kind();
  r_.port = base_->port();
}

void Builder::copy_base_query() {
  const auto query = base_->query();
  r_.has_query = query.has_value();
  r_.query = query.value_or("");
}

void Builder::start_query() {
  r_.has_query = true;
  r_.query.clear();
}

void Builder::start_fragment() {
  r_.has_fragment = true;
  r_.fragment.clear();
}

// Leaves p alone, so the loop's own step moves past the delimiter. On false, state is unchanged
// and the caller still has to deal with c, which may be kEof. A "#" leaves a query copied from the
// base in place, while "?" empties it.
bool Builder::starts_query_or_fragment(int c, State& state) {
  if (c == '?') {
    start_query();
    state = State::query;
    return true;
  }
  if (c == '#') {
    start_fragment();
    state = State::fragment;
    return true;
  }
  return false;
}

void Builder::drop_query() {
  r_.has_query = false;
  r_.query.clear();
}

// Each pass looks at position p in the current state. A state that wants the next one to see the
// same character does --p, which the loop's ++p cancels; p can be -1 in between, hence the signed
// positions. The end of input is a position too: at(n) gives kEof, and a state that steps back
// from it keeps the loop going, so the following state also gets to finish on kEof.
Result<Url> Builder::run(std::string_view input) {
  r_.reset();
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  const auto at = [&](std::ptrdiff_t i) {
    return i < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : kEof;
  };
  const auto from = [&](std::ptrdiff_t i) { return input.substr(static_cast<std::size_t>(i)); };
  const auto between = [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    return input.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
  };
  // The end of the run starting at `i` that holds none of `stops`.
  const auto run_end = [&](std::ptrdiff_t i, const ByteSet& stops) {
    return static_cast<std::ptrdiff_t>(stops.find_in(input, static_cast<std::size_t>(i)));
  };

  State state = State::scheme_start;
  std::ptrdiff_t buffer_begin = 0;  // the buffer of the authority, host and port states
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  bool segment_open = false;
  std::size_t segment_begin = 0;  // the "/" before the path segment being read

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          r_.scheme += ascii::to_lower(c);
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          r_.scheme += ascii::to_lower(c);
        } else if (c == ':') {
          r_.special = find_special(r_.scheme);
          if (r_.scheme == "file") {
            state = State::file;
          } else if (r_.special && base_ && base_->scheme() == r_.scheme) {
            state = State::special_relative_or_authority;
          } else if (r_.special) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            r_.opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          // Not a scheme after all: read the whole input again as relative.
          r_.scheme.clear();
          state = State::no_scheme;
          // The loop's ++p turns this into 0. "foo/bar" gets here at the "/", and so does "foo" at
          // its end.
          p = -1;
        }
        break;

      case State::no_scheme:
        if (!base_) return fail(std::string(kNoBase));
        if (base_->has_opaque_path()) {
          // An opaque path has no segments to resolve against, so the input must begin with "#";
          // even an empty input fails here.
          if (c != '#') return fail(std::string(kOpaqueBase));
          r_.scheme = base_->scheme();
          r_.special = find_special(r_.scheme);
          r_.path = base_->path();
          r_.opaque_path = true;
          copy_base_query();
          start_fragment();
          state = State::fragment;
        } else {
          state = base_->scheme() == "file" ? State::file : State::relative;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
          buffer_begin = p + 1;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        r_.scheme = base_->scheme();
        r_.special = find_special(r_.scheme);
        if (c == '/' || (r_.special && c == '\\')) {
          state = State::relative_slash;
        } else {
          // The base is copied first and then cut back. Against "/a/b?q", an empty input or "#f"
          // keeps path and query, "?x" replaces the query, and "c" drops the query and shortens
          // the path to "/a", to which the path state adds "/c".
          copy_base_authority();
          r_.path = base_->path();
          copy_base_query();
          if (!starts_query_or_fragment(c, state) && c != kEof) {
            drop_query();
            shorten_path();
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        if (r_.special && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
          buffer_begin = p + 1;
        } else {
          copy_base_authority();
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          buffer_begin = p;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // Credentials: everything up to the last "@"; an earlier "@" is kept as "%40".
          std::string& current = password_token_seen ? r_.password : r_.username;
          // "a@b@h" gives the username "a%40b". current is chosen before this buffer's colon is
          // looked for, so in "a@b:c@h" the "%40" joins the username and c becomes the password.
          if (at_sign_seen) current += "%40";
          at_sign_seen = true;
          std::string_view buffer = between(buffer_begin, p);
          if (!password_token_seen) {
            const auto colon = buffer.find(':');
            percent::encode(r_.username, buffer.substr(0, colon), percent::Set::userinfo);
            if (colon != std::string_view::npos) {
              password_token_seen = true;
              buffer.remove_prefix(colon + 1);
              percent::encode(r_.password, buffer, percent::Set::userinfo);
            }
          } else {
            percent::encode(r_.password, buffer, percent::Set::userinfo);
          }
          buffer_begin = p + 1;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (r_.special && c == '\\')) {
          if (at_sign_seen && p == buffer_begin) return fail(std::string(kEmptyHost));
          // Goes back to just after the last "@", or to the start of the authority when there was
          // none, so that the host state reads those bytes again.
          p = buffer_begin - 1;
          state = State::host;
        } else {
          // The byte at p needs no action, so the search starts at p + 1, and the - 1 lets ++p
          // land on the stop or on the end.
          p = run_end(p + 1, kAuthorityStops) - 1;  // nothing to do until then
        }
        break;

      case State::host:
        if (c == ':' && !inside_brackets) {
          if (p == buffer_begin) return fail(std::string(kEmptyHost));
          if (auto status = parse_host(between(buffer_begin, p)); !status)
            return std::unexpected(status.error());
          state = State::port;
          buffer_begin = p + 1;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (r_.special && c == '\\')) {
          if (r_.special && p == buffer_begin) return fail(std::string(kEmptyHost));
          if (auto status = parse_host(between(buffer_begin, p)); !status)
            return std::unexpected(status.error());
          state = State::path_start;
          --p;
        } else if (c == '[') {
          inside_brackets = true;
        } else if (c == ']') {
          inside_brackets = false;
        } else {
          p = run_end(p + 1, kHostStops) - 1;  // nothing to do until then
        }
        break;

      case State::port:
        if (is_digit(c)) break;
        if (c == kEof || c == '/' || c == '?' || c == '#' || (r_.special && c == '\\')) {
          if (p != buffer_begin) {
            unsigned port = 0;
            for (const char digit : between(buffer_begin, p)) {
              // Holding the value at 65536 keeps a long run of digits from overflowing while still
              // failing the range check: 99999 becomes 65536. Leading zeros do not matter, "0080"
              // is 80.
              port = std::min(port * 10 + static_cast<unsigned>(digit - '0'), 65536u);
            }
            if (port > 65535) return fail(std::string(kInvalidPort));
            if (r_.special && r_.special->default_port == static_cast<int>(port)) {
              r_.port.reset();
            } else {
              r_.port = static_cast<std::uint16_t>(port);
            }
          }
          state = State::path_start;
          --p;
        } else {
          return fail(std::string(kInvalidPort));
        }
        break;

      case State::file:
        r_.scheme = "file";
        r_.special = find_special(r_.scheme);
        r_.host.clear();
        r_.host_kind = HostKind::empty;
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base_ && base_->scheme() == "file") {
          r_.host = base_->host();
          r_.host_kind = base_->host_kind();
          r_.path = base_->path();
          copy_base_query();
          if (!starts_query_or_fragment(c, state) && c != kEof) {
            drop_query();
            if (starts_with_windows_drive_letter(from(p))) {
              r_.path.clear();
            } else {
              shorten_path();
            }
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
          buffer_begin = p + 1;
        } else {
          if (base_ && base_->scheme() == "file") {
            r_.host = base_->host();
            r_.host_kind = base_->host_kind();
            const auto base_segments = base_->path_segments();
            if (!starts_with_windows_drive_letter(from(p)) && !base_segments.empty() &&
                is_normalized_windows_drive_letter(base_segments.front())) {
              r_.path += '/';
              r_.path += base_segments.front();
            }
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          const std::string_view buffer = between(buffer_begin, p);
          --p;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the first path segment, not a host.
            segment_begin = r_.path.size();
            r_.path += '/';
            r_.path += buffer;
            // The "/" and the letter are already written, so the path state must close this
            // segment rather than open another; closing it also turns "C|" into "C:".
            segment_open = true;
            state = State::path;
          } else if (buffer.empty()) {
            r_.host.clear();
            r_.host_kind = HostKind::empty;
            state = State::path_start;
          } else {
            if (auto status = parse_host(buffer); !status) return std::unexpected(status.error());
            if (r_.host == "localhost") {
              r_.host.clear();
              r_.host_kind = HostKind::empty;
            }
            state = State::path_start;
          }
        }
        break;

      case State::path_start:
        if (r_.special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (!starts_query_or_fragment(c, state) && c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path: {
        // A segment is opened on the pass after a slash, even at kEof, so "/a/" keeps its final
        // slash as an empty last segment.
        if (!segment_open) {
          segment_begin = r_.path.size();
          r_.path += '/';
          segment_open = true;
        }
        const bool slash = c == '/' || (r_.special && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // This views r_.path, so it must not be read once the path has been resized or appended
          // to.
          const std::string_view segment = std::string_view(r_.path).substr(segment_begin + 1);
          if (is_double_dot_segment(segment)) {
            r_.path.resize(segment_begin);
            shorten_path();
            // "/a/b/.." is cut to "/a/b", then to "/a", and gets its "/" here to end as "/a/".
            // When a slash follows, the next segment brings its own.
            if (!slash) r_.path += '/';
          } else if (is_single_dot_segment(segment)) {
            r_.path.resize(segment_begin);
            if (!slash) r_.path += '/';
          } else if (segment_begin == 0 && r_.special && r_.special->scheme == "file" &&
                     is_windows_drive_letter(segment)) {
            // Index 2 is the character after "/C", so "/C|" becomes "/C:", the form shorten_path
            // protects.
            r_.path[2] = ':';
          }
          segment_open = false;
          starts_query_or_fragment(c, state);
        } else {
          const auto end = run_end(p, r_.special ? kSpecialPathEnd : kPathEnd);
          // The path set leaves "%" alone, so escapes in the input, "%2e" included, arrive
          // unchanged for the dot checks.
          percent::encode(r_.path, between(p, end), percent::Set::path);
          p = end - 1;
        }
        break;
      }

      case State::opaque_path:
        if (!starts_query_or_fragment(c, state) && c != kEof) {
          const auto end = run_end(p, kOpaquePathEnd);
          percent::encode(r_.path, between(p, end), percent::Set::c0_control);
          p = end - 1;
        }
        break;

      case State::query:
        if (c == '#') {
          start_fragment();
          state = State::fragment;
        } else if (c != kEof) {
          const auto end = run_end(p, kQueryEnd);
          percent::encode(r_.query, between(p, end),
                          r_.special ? percent::Set::special_query : percent::Set::query);
          p = end - 1;
        }
        break;

      case State::fragment:
        if (c != kEof) {
          // No character ends a fragment, so the rest is encoded in one go, and a further "#"
          // stays as it is.
          percent::encode(r_.fragment, from(p), percent::Set::fragment);
          p = n - 1;
        }
        break;
    }
    // True when the pass that saw kEof did not step back, so no state is left to finish.
    if (p >= n) break;
  }
  return serialize();
}

Result<Url> Builder::parse(std::string_view input, const Url* base) {
  // One set of buffers per thread is reused by later calls. preprocess may return a view into it,
  // so trim has to wait until run is done.
  thread_local Scratch scratch;
  Builder builder(scratch, base);
  auto url = builder.run(builder.preprocess(input));
  scratch.trim();
  return url;
}

Result<Url> parse(std::string_view input) { return Builder::parse(input, nullptr); }

Result<Url> parse(std::string_view input, const Url& base) { return Builder::parse(input, &base); }

}  // namespace ventrel::url
