#include <string>
#include <vector>

#include "desktop/shell/desktop_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tarvel::shell::desktop_main(args);
}
