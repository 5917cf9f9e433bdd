// gitea_serve DIR [DELAY_MS]: serves the files under DIR as the repository
// makers/site at branch main through the stand-in Gitea of the tests, waiting
// DELAY_MS before every answer; prints the repository's URL, then serves until its
// standard input closes. Used by bench/repo_speed.py.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "support/gitea_standin.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc < 2) {
    std::cerr << "usage: gitea_serve <dir> [delay-ms]\n";
    return 2;
  }
  const fs::path root = argv[1];
  ventrel::testing::GiteaStandin gitea("makers", "site");
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    gitea.put_file(entry.path().lexically_relative(root).generic_string(), text.str());
    ++files;
  }
  if (argc > 2) gitea.set_delay(std::chrono::milliseconds(std::stoi(argv[2])));
  std::cout << gitea.repo_url() << std::endl;
  std::cerr << files << " files served\n";
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
