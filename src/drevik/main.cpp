#include <iostream>

int main() {
  std::cerr << "usage: drevik --repo <gitea-url> [--branch main] [--subdir questions] | --path <local-dir>\n";
  return 2;
}
