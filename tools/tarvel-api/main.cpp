// tarvel-api: the test program over a real desktop state object and its stand-ins.
#include <cstdio>
#include <string_view>
#include <vector>

#include "desktop/settings/catalog_rules_migration.h"
#include "tools/tarvel-api/bridge.h"
#include "tools/tarvel-api/drive.h"
#include "tools/tarvel-api/steps.h"
#include "tools/tarvel-api/view.h"

// Picks a subcommand by exact match on the first argument and returns its exit code. An option
// placed before the name therefore matches nothing and leads to the usage text.
int main(int argc, char** argv) {
  // Runs before the dispatch so that the migration is installed whichever subcommand follows.
  tarvel::settings::catalog::install_smart_routing_rules_migration();
  // The views point into argv, and the vector outlives the subcommand call, so the spans passed
  // below stay valid throughout it.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  // subspan(1) drops the name: for "drive --manual-clock", drive_main receives only
  // "--manual-clock".
  if (!args.empty() && args.front() == "drive") return tarvel::tools::drive_main(std::span(args).subspan(1));
  if (!args.empty() && args.front() == "steps") return tarvel::tools::steps_main(std::span(args).subspan(1));
  if (!args.empty() && args.front() == "view") return tarvel::tools::view_main(std::span(args).subspan(1));
  if (!args.empty() && args.front() == "bridge") return tarvel::tools::bridge_main(std::span(args).subspan(1));
  if (!args.empty() && args.front() == "annotate") return tarvel::tools::annotate_main(std::span(args).subspan(1));
  std::fputs("usage: tarvel-api drive [--app-dir DIR] [--stand-ins FILE] [--calls FILE] [--manual-clock] [--real-engine]\n"
             "                        [--real-service] [--real-slot NAME]... [--record-dir DIR]\n"
             "       tarvel-api steps [--fakes FILE] [--no-window] [--real-engine] [--real-slot NAME]... [--app-dir DIR] STEP...\n"
             "       tarvel-api view [FILE]\n"
             "       tarvel-api annotate [--route NAME]\n"
             "       tarvel-api bridge --ui DIR [--port N] [--start-hidden] [--log FILE] [--dialog-answer PATH]\n"
             "                         [--stand-ins FILE] [--real-slot NAME]... | --list-actions\n",
             stderr);
  // Reached with no argument or an unknown name; the usage goes to stderr, which leaves stdout
  // empty.
  return 2;
}
