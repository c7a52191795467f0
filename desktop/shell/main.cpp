#include <string>
#include <vector>

#include "desktop/shell/desktop_main.h"
#include "desktop/shell/process_setup.h"

int main(int argc, char** argv) {
  tarvel::shell::prepare_process(argv);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tarvel::shell::desktop_main(args);
}
