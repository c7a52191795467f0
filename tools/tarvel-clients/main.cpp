// tarvel-clients: the AI client checks from the shell for tests.
//
//   tarvel-clients session [--app-dir DIR]
//
// One JSON command {"op": ..., ...} per input line; one compact UTF-8 line per command, in
// order: {"ok":true,"value":V} or {"ok":false,"code":C,"error":T}. TARVEL_HOME is the data
// folder; DIR stands for the application folder (default: the folder above this tool's
// own). Standard error carries the log records and one line "exception <source> <reason>"
// per recorded exception.
//
// Ops: see client_check_ops.cpp and local_claude_ops.cpp.
#include <filesystem>
#include <iostream>
#include <string_view>

#include "common/log/log.h"
#include "desktop/settings/app_dir.h"
#include "desktop/settings/exception_events.h"
#include "tools/tarvel-clients/ops.h"

int main(int argc, char** argv) {
  auto app_dir = tarvel::tools::session_app_dir(argc, argv, "tarvel-clients");
  if (!app_dir) return 2;
  tarvel::settings::set_process_app_dir(*app_dir);
  tarvel::log::set_sink([](const tarvel::log::Record& record) { std::cerr << tarvel::log::format_line(record) << std::flush; });
  tarvel::settings::install_exception_hook([](std::string_view source, std::string_view reason) {
    std::cerr << "exception " << source << " " << reason << "\n" << std::flush;
  });
  tarvel::tools::OpTable ops;
  tarvel::tools::add_client_check_ops(ops);
  tarvel::tools::add_local_claude_ops(ops);
  tarvel::tools::run_session(ops);
  return 0;
}
