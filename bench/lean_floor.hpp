#pragma once

// The physical floor of checking a site: walk the questions directory (types from the
// directory entries, no status calls), read each *.yaml file with one read() into one
// reused buffer, and drive libyaml's event parser to the end of each. Single-threaded.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

struct FloorTotals {
  std::size_t files = 0;
  std::size_t bytes = 0;
  std::size_t events = 0;
};

inline void parse_events(const std::vector<char>& buffer, std::size_t size, FloorTotals& totals) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(buffer.data()),
                               size);
  yaml_event_t event;
  for (;;) {
    if (!yaml_parser_parse(&parser, &event)) break;
    const bool end = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    ++totals.events;
    if (end) break;
  }
  yaml_parser_delete(&parser);
}

inline void lean_floor_walk(const std::string& dir, std::vector<char>& buffer,
                            FloorTotals& totals) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    if (e->d_type == DT_DIR) {
      lean_floor_walk(path, buffer, totals);
      continue;
    }
    if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".yaml") != 0) continue;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    close(fd);
    if (n < 0) continue;
    ++totals.files;
    totals.bytes += static_cast<std::size_t>(n);
    parse_events(buffer, static_cast<std::size_t>(n), totals);
  }
  closedir(d);
}

inline FloorTotals lean_floor(const std::string& questions) {
  std::vector<char> buffer(std::size_t{1} << 20);  // generated pages are a few kB each
  FloorTotals totals;
  lean_floor_walk(questions, buffer, totals);
  return totals;
}

}  // namespace bench
