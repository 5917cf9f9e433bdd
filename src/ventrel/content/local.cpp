#include "ventrel/content/local.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ventrel/content/yaml_readers.hpp"
#include "ventrel/support/parallel.hpp"
#include "ventrel/support/utf8.hpp"

namespace ventrel::content {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::strerror(err); }

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

struct Entry {
  std::string name;
  unsigned char type;  // d_type: DT_UNKNOWN when the file system does not say
  bool operator<(const Entry& other) const { return name < other.name; }
};

// The entries of a directory, sorted by name so that every file system reports alike.
Result<std::vector<Entry>> list_entries(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> handle(opendir(dir.c_str()));
  if (!handle) return fail(os_error(errno));
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(os_error(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), entry->d_type});
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

struct FdCloser {
  int fd;
  ~FdCloser() { close(fd); }
};

// Reads a whole regular file (links followed) of at most `max_bytes` into `text`.
// Anything else named *.yaml (a FIFO, a device such as /dev/zero) would block or
// never end.
Status read_into(const char* path, std::size_t max_bytes, std::string& text) {
  // Non-blocking, so that a FIFO put in place after the walk looked is not waited on.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(os_error(errno));
  const FdCloser closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const auto too_large = [&] {
    return fail("file is larger than the limit of " + std::to_string(max_bytes) + " bytes");
  };
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
  // One read into a buffer sized from the status; a file that grows meanwhile is still
  // read to its end, up to the limit.
  std::size_t capacity = std::min(static_cast<std::size_t>(st.st_size), max_bytes) + 1;
  std::size_t used = 0;
  for (;;) {
    if (used == capacity) {
      if (used > max_bytes) return too_large();
      capacity = std::min(capacity * 2, max_bytes + 1);
    }
    if (text.size() < capacity) text.resize(capacity);
    const ssize_t n = ::read(fd, text.data() + used, capacity - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    const bool short_read = static_cast<std::size_t>(n) < capacity - used;
    used += static_cast<std::size_t>(n);
    // A regular file reads short only at its end: no second call to learn that.
    if (short_read) break;
  }
  if (used > max_bytes) return too_large();
  text.resize(used);
  if (!utf8::is_valid(text)) return fail("stream did not contain valid UTF-8");
  return {};
}

Result<std::string> read_text(const fs::path& path, std::size_t max_bytes) {
  std::string text;
  if (auto s = read_into(path.c_str(), max_bytes, text); !s) return std::unexpected(s.error());
  return text;
}

// A document found by the walk: its key and the path to read it from.
struct Found {
  std::string key;
  std::string path;
};

// `dir` and a name in it, joined as std::filesystem::path's "/" joins them. Plain
// strings: a walk over ten thousand files should not split each path into components.
std::string join(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out = dir;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

struct Walk {
  // Takes each document found, in walk order.
  std::function<void(Found)> found;
  std::vector<std::pair<dev_t, ino_t>> on_path;  // directories being walked, outermost first
};

// Lists every *.yaml file under `dir` in walk order; reading comes afterwards.
Status walk(Walk& w, const std::string& dir, const std::string& prefix) {
  auto entries = list_entries(dir);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& [name, type] : *entries) {
    const bool yaml_name = name.size() > 5 && name.ends_with(".yaml");
    // A plain file needs no status: it is no directory, and reading checks the rest.
    if (type == DT_REG && !yaml_name) continue;
    std::string path = join(dir, name);
    struct stat st {};
    if (type != DT_REG && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      const std::pair id{st.st_dev, st.st_ino};
      if (std::find(w.on_path.begin(), w.on_path.end(), id) != w.on_path.end()) continue;
      w.on_path.push_back(id);
      auto s = walk(w, path, prefix + name + "/");
      w.on_path.pop_back();
      if (!s) return s;
      continue;
    }
    if (!yaml_name) continue;
    std::string key;
    utf8::append_replacing_invalid(key, prefix + name);
    std::replace(key.begin(), key.end(), '\\', '/');
    w.found({std::move(key), std::move(path)});
  }
  return {};
}

// Walks `dir`, handing each document found to `found`; a listing that fails ends the
// walk with its failure, which comes after every document found before it.
Status walk_from(const fs::path& base, const fs::path& dir, std::function<void(Found)> found) {
  Walk w{std::move(found), {}};
  std::string prefix = dir.lexically_relative(base).string();
  if (prefix == ".") prefix.clear();
  if (!prefix.empty()) prefix += '/';
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) w.on_path.emplace_back(st.st_dev, st.st_ino);
  return walk(w, dir.string(), prefix);
}

// The documents of a walk still going on, handed to the threads that read them in batches:
// a thread that finds none waits, and the walk wakes one only when it hands out a batch, not
// for every document. Each document gets a slot for its outcome at its place in walk order.
// Slots never move: a thread keeps the addresses it was handed while the walk adds more.
class Findings {
 public:
  static constexpr std::size_t kBatch = 16;

  // Documents first, first + 1, ... of the walk, with their slots.
  struct Batch {
    std::size_t first = 0;
    std::size_t count = 0;
    std::array<Found*, kBatch> found{};
    std::array<ParsedDocument*, kBatch> parsed{};
  };

  void add(Found f) {
    bool wake = false;
    {
      const std::lock_guard lock(mutex_);
      found_.push_back(std::move(f));
      parsed_.emplace_back();
      if (found_.size() - published_ >= kBatch) {
        published_ = found_.size();
        wake = waiting_ > 0;
      }
    }
    if (wake) more_.notify_one();
  }

  void finish() {
    {
      const std::lock_guard lock(mutex_);
      published_ = found_.size();
      done_ = true;
    }
    more_.notify_all();
  }

  // The next batch to read, waiting for the walk if it has none yet; nothing once every
  // document is handed out and the walk is over.
  std::optional<Batch> next() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    more_.wait(lock, [&] { return handed_ < published_ || done_; });
    --waiting_;
    if (handed_ == published_) return std::nullopt;
    // Whole batches while the walk goes on; at its end, what is left is shared with the
    // threads still waiting, so that none finishes long after the others.
    const std::size_t left = published_ - handed_;
    Batch batch;
    batch.first = handed_;
    batch.count = std::min(kBatch, done_ ? std::max<std::size_t>(1, left / (waiting_ + 1)) : left);
    for (std::size_t k = 0; k < batch.count; ++k) {
      batch.found[k] = &found_[handed_ + k];
      batch.parsed[k] = &parsed_[handed_ + k];
    }
    handed_ += batch.count;
    // More left for a thread still waiting: pass the wake on.
    if (handed_ < published_ && waiting_ > 0) more_.notify_one();
    return batch;
  }

  // The outcomes in walk order, once the walk and every reader are done.
  std::deque<ParsedDocument> take_parsed() {
    found_ = {};
    return std::move(parsed_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable more_;
  std::deque<Found> found_;
  std::deque<ParsedDocument> parsed_;
  std::size_t published_ = 0;  // documents the readers may take
  std::size_t handed_ = 0;     // documents taken
  std::size_t waiting_ = 0;
  bool done_ = false;
};

Error read_failure(const Found& f, const Error& error) {
  return Error{"reading " + f.path + ": " + error.message, Where{f.key}};
}

}  // namespace

fs::path content_root(const fs::path& dir) {
  std::string text = dir.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path trimmed(text);
  if (text.empty() || text == "/") return ".";
  return trimmed.parent_path();
}

namespace {

bool status_readable(const fs::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

Status collect_yaml(const fs::path& base, const fs::path& dir, DocumentList& documents,
                    std::size_t max_file_bytes) {
  std::vector<Found> found;
  const Status walked = walk_from(base, dir, [&](Found f) { found.push_back(std::move(f)); });
  for (auto& f : found) {
    auto text = read_text(fs::path(f.path), max_file_bytes);
    if (!text) return std::unexpected(read_failure(f, text.error()));
    documents.emplace_back(std::move(f.key), std::move(*text));
  }
  return walked;
}

QuestionDocuments read_question_documents(const fs::path& dir, std::size_t max_file_bytes,
                                          unsigned threads, bool every) {
  // The calling thread walks while the others read and parse what it has found so
  // far, then reads too; each file's text is dropped once parsed.
  if (threads == 0) threads = parallel::threads_for(~std::size_t{0});
  Findings findings;
  std::atomic<std::size_t> first_unreadable{~std::size_t{0}};
  const auto read_all = [&] {
    std::string text;  // this thread's buffer, reused from file to file
    while (const auto batch = findings.next()) {
      for (std::size_t k = 0; k < batch->count; ++k) {
        const std::size_t i = batch->first + k;
        if (!every && i > first_unreadable.load(std::memory_order_relaxed))
          continue;  // cannot matter
        Found& f = *batch->found[k];
        ParsedDocument& parsed = *batch->parsed[k];
        if (auto s = read_into(f.path.c_str(), max_file_bytes, text); !s) {
          parsed.content = read_failure(f, s.error());
          for (std::size_t seen = first_unreadable.load(); i < seen;)
            if (first_unreadable.compare_exchange_weak(seen, i)) break;
          continue;
        }
        std::string().swap(f.path);  // read: its room can serve the parse
        parsed = parse_document(std::move(f.key), text);
      }
    }
  };
  Status walked;
  {
    std::vector<std::jthread> readers;
    // Declared after the readers, so that they are let go before being joined even
    // if the walk ends early.
    const struct Finish {
      Findings& findings;
      ~Finish() { findings.finish(); }
    } finish{findings};
    for (unsigned t = 1; t < threads; ++t) readers.emplace_back(read_all);
    walked = walk_from(dir, dir, [&](Found f) { findings.add(std::move(f)); });
    findings.finish();
    read_all();
  }
  QuestionDocuments out{findings.take_parsed(), {}, std::move(walked)};
  if (every) {
    for (std::size_t i = first_unreadable.load(); i < out.documents.size(); ++i)
      if (out.documents[i].path.empty()) out.unreadable.push_back(i);
  } else if (const std::size_t i = first_unreadable.load(); i < out.documents.size()) {
    out.unreadable.push_back(i);
  }
  return out;
}

Result<Catalogue> load_questions_from_dir(const fs::path& dir, std::size_t max_file_bytes,
                                          unsigned threads) {
  // What a run one file after another would report first is reported: the first file
  // that cannot be read, else the walk's own failure, else the catalogue's.
  auto read = read_question_documents(dir, max_file_bytes, threads, false);
  if (!read.unreadable.empty())
    return std::unexpected(std::get<Error>(read.documents[read.unreadable.front()].content));
  if (!read.walked) return std::unexpected(read.walked.error());
  return assemble_catalogue(std::move(read.documents));
}

Result<aggregates::AggregateSchemas> load_aggregates_from_dir(const fs::path& dir,
                                                              std::size_t max_file_bytes) {
  const fs::path file = content_root(dir) / "aggregates.yaml";
  if (!status_readable(file)) return aggregates::AggregateSchemas{};
  auto text = read_text(file, max_file_bytes);
  if (!text) return fail_with("reading " + file.string() + ": ", text.error());
  return aggregates::parse_aggregates_yaml(*text);
}

Result<SiteConfig> load_site_from_dir(const fs::path& dir, std::size_t max_file_bytes) {
  const fs::path file = content_root(dir) / "site.yaml";
  if (!status_readable(file)) return SiteConfig{};
  auto text = read_text(file, max_file_bytes);
  if (!text) return fail_with("reading " + file.string() + ": ", text.error());
  auto site = yaml::read_document<SiteConfig>(*text);
  if (!site) return fail_with("parsing " + file.string() + ": ", site.error());
  return site;
}

}  // namespace ventrel::content
