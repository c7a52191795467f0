// The desktop application's log file, logs/tarvel.log in the data folder: set up once
// after the single-instance lock, then every record of the process goes there.
#pragma once

#include <string>

namespace tarvel::diagnostics {

// Opens the file (making the folder), installs it as the record sink and writes the start
// line. Never fails: without a file the records are dropped.
void init_logging();
// Everything written so far is on disk.
void flush_log();

// "Tarvel <version> 启动 · <runtime> · <system> · 管理员=<True|False> · 数据目录=<folder>".
std::string start_line(bool admin, const std::string& data_folder);

// The exception events a previous run left for the report; nothing is kept between runs yet.
void load_pending_exceptions();

}  // namespace tarvel::diagnostics
