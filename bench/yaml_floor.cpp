// yaml_floor DIR: the lean single-threaded parse of every *.yaml file under DIR (see
// lean_floor.hpp), timed by bench/check_speed.py beside drevik.
#include <cstdio>

#include "lean_floor.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: yaml_floor <questions-dir>\n");
    return 2;
  }
  const auto totals = bench::lean_floor(argv[1]);
  std::printf("%zu files, %zu bytes, %zu events\n", totals.files, totals.bytes, totals.events);
  return 0;
}
