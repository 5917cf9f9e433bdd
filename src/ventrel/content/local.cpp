#include "ventrel/content/local.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ventrel/content/yaml_form.hpp"
#include "ventrel/support/utf8.hpp"

namespace ventrel::content {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::strerror(err); }

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// The names in a directory, sorted so that every file system reports alike.
Result<std::vector<std::string>> list_names(const fs::path& dir) {
  std::unique_ptr<DIR, DirCloser> handle(opendir(dir.c_str()));
  if (!handle) return fail(os_error(errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(os_error(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> read_text(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  std::string text;
  struct stat st {};
  // Size the buffer once; a file that grows meanwhile is still read to its end.
  std::size_t capacity =
      fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
  std::size_t used = 0;
  for (;;) {
    if (used == capacity) capacity *= 2;
    text.resize(capacity);
    const ssize_t n = ::read(fd, text.data() + used, capacity - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      return fail(os_error(err));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  text.resize(used);
  close(fd);
  if (!utf8::is_valid(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

struct Walk {
  const fs::path& base;
  DocumentList& documents;
  std::vector<std::pair<dev_t, ino_t>> on_path;  // directories being walked, outermost first
};

Status walk(Walk& w, const fs::path& dir, const std::string& prefix) {
  auto names = list_names(dir);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    const fs::path path = dir / name;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      const std::pair id{st.st_dev, st.st_ino};
      if (std::find(w.on_path.begin(), w.on_path.end(), id) != w.on_path.end()) continue;
      w.on_path.push_back(id);
      auto s = walk(w, path, prefix + name + "/");
      w.on_path.pop_back();
      if (!s) return s;
      continue;
    }
    if (!(name.size() > 5 && name.ends_with(".yaml"))) continue;
    auto text = read_text(path);
    if (!text) return fail("reading " + path.string() + ": " + text.error().message);
    std::string key;
    utf8::append_replacing_invalid(key, prefix + name);
    std::replace(key.begin(), key.end(), '\\', '/');
    w.documents.emplace_back(std::move(key), std::move(*text));
  }
  return {};
}

// The directory holding site.yaml and aggregates.yaml: the parent of the questions
// directory, "." when it has none.
fs::path content_root(const fs::path& dir) {
  std::string text = dir.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path trimmed(text);
  if (text.empty() || text == "/") return ".";
  return trimmed.parent_path();
}

bool status_readable(const fs::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

Status collect_yaml(const fs::path& base, const fs::path& dir, DocumentList& documents) {
  Walk w{base, documents, {}};
  std::string prefix = dir.lexically_relative(base).string();
  if (prefix == ".") prefix.clear();
  if (!prefix.empty()) prefix += '/';
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) w.on_path.emplace_back(st.st_dev, st.st_ino);
  return walk(w, dir, prefix);
}

Result<Catalogue> load_questions_from_dir(const fs::path& dir) {
  DocumentList documents;
  if (auto s = collect_yaml(dir, dir, documents); !s) return std::unexpected(s.error());
  return build_questions(documents);
}

Result<aggregates::AggregateSchemas> load_aggregates_from_dir(const fs::path& dir) {
  const fs::path file = content_root(dir) / "aggregates.yaml";
  if (!status_readable(file)) return aggregates::AggregateSchemas{};
  auto text = read_text(file);
  if (!text) return fail("reading " + file.string() + ": " + text.error().message);
  return aggregates::parse_aggregates_yaml(*text);
}

Result<SiteConfig> load_site_from_dir(const fs::path& dir) {
  const fs::path file = content_root(dir) / "site.yaml";
  if (!status_readable(file)) return SiteConfig{};
  auto text = read_text(file);
  if (!text) return fail("reading " + file.string() + ": " + text.error().message);
  auto site = yaml::read_document<SiteConfig>(*text);
  if (!site) return fail("parsing " + file.string() + ": " + site.error().message);
  return site;
}

}  // namespace ventrel::content
