// TarvelTunService: with no argument (or one empty argument) it runs the service.
#include <cstdio>
#include <string>
#include <vector>

#include "service/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto code = service::run(args);
  if (!code) {
    std::fprintf(stderr, "%s\n", code.error().message.c_str());
    return 1;
  }
  return *code;
}
