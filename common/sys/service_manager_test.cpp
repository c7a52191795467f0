#include "common/sys/service_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "common/sys/files.h"
#include "common/sys/process.h"

namespace tarvel::sys {
namespace {

namespace fs = std::filesystem;

struct Folder {
  Folder() {
    std::string t = (fs::temp_directory_path() / "tarvel-scm-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Folder() { fs::remove_all(path); }
  std::string path;
};

TEST(FileServiceManager, ReportsAndQueriesStatus) {
  Folder f;
  FileServiceManager scm(f.path + "/services");
  EXPECT_EQ(scm.query_status("TarvelTunService").value(), std::nullopt);

  ASSERT_TRUE(scm.report_status("TarvelTunService", {kServiceRunning, 4194304, 0, 133, 0}));
  EXPECT_EQ(scm.query_status("TarvelTunService").value(), (ServiceStatus{kServiceStopped, 4194304, 0, 133, 0}));
  ASSERT_TRUE(scm.report_status("TarvelTunService", {kServiceStopped, 4242, 1}));
  EXPECT_EQ(scm.query_status("TarvelTunService").value(), (ServiceStatus{kServiceStopped, 4242, 1}));
  const std::string path = scm.status_path("TarvelTunService");
  EXPECT_EQ(read_file_limited(path, 100).value(), R"({"state":1,"pid":4242,"exit_code":1,"controls":0,"wait_hint":0})");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(FileServiceManager, MalformedStatusIsAnError) {
  Folder f;
  FileServiceManager scm(f.path);
  const char* bad[] = {"", "[]", "{\"state\":0,\"pid\":1}", "{\"state\":8,\"pid\":1}", "{\"state\":4}",
                       "{\"state\":4,\"pid\":-1}", "{\"state\":\"4\",\"pid\":1}"};
  for (const char* text : bad) {
    ASSERT_TRUE(replace_file(scm.status_path("S"), text));
    EXPECT_FALSE(scm.query_status("S")) << text;
  }
  const std::uint32_t self = current_process_id();
  ASSERT_TRUE(replace_file(scm.status_path("S"), fmt::format(R"({{"pid":{},"state":3}})", self)));
  EXPECT_EQ(scm.query_status("S").value(), (ServiceStatus{kServiceStopPending, self, 0}));
  // A state left by a process that no longer runs reads as stopped.
  ASSERT_TRUE(replace_file(scm.status_path("S"), R"({"pid":4194304,"state":4,"exit_code":0})"));
  EXPECT_EQ(scm.query_status("S").value(), (ServiceStatus{kServiceStopped, 4194304, 0}));
}

TEST(FileServiceManager, RegistrationKeepsThePathAsRegistered) {
  Folder f;
  FileServiceManager scm(f.path + "/services");
  EXPECT_EQ(scm.query_image_path("S").value(), std::nullopt);
  ASSERT_TRUE(scm.register_service("S", "  \"/opt/tarvel/TarvelTunService\" --flag "));
  ASSERT_TRUE(scm.report_status("S", {kServiceRunning, 7, 0}));
  EXPECT_EQ(scm.query_image_path("S").value(), "  \"/opt/tarvel/TarvelTunService\" --flag ");
  struct stat st{};
  ASSERT_EQ(::stat(scm.registration_path("S").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  for (const char* text : {"", "[]", "{oops"}) {
    ASSERT_TRUE(replace_file(scm.registration_path("S"), text));
    EXPECT_FALSE(scm.query_image_path("S")) << text;
  }
  ASSERT_TRUE(replace_file(scm.registration_path("S"), R"({"image_path":5})"));
  EXPECT_EQ(scm.query_image_path("S").value(), "");

  ASSERT_TRUE(scm.remove_service("S"));
  EXPECT_EQ(scm.query_image_path("S").value(), std::nullopt);
  EXPECT_EQ(scm.query_status("S").value(), std::nullopt);
  EXPECT_TRUE(scm.remove_service("S"));
}

TEST(FileServiceManager, RegistrationRecordAndUnit) {
  Folder f;
  FileServiceManager scm(f.path + "/services");
  EXPECT_EQ(scm.query_config("S").value(), std::nullopt);
  ServiceConfig c;
  c.name = "S";
  c.display_name = "S Service";
  c.description = "描述";
  c.image_path = "\"/opt/my app/S\"";
  c.start_type = kServiceAutoStart;
  c.error_control = kServiceErrorIgnore;
  c.recovery = {{2000, 10000, 60000}, 86400, true};
  ASSERT_TRUE(scm.write_config(c));
  EXPECT_EQ(scm.query_config("S").value(), c);
  EXPECT_EQ(scm.query_image_path("S").value(), "\"/opt/my app/S\"");
  EXPECT_EQ(read_file_limited(scm.registration_path("S"), 4096).value(),
            R"({"name":"S","display_name":"S Service","description":"描述","image_path":"\"/opt/my app/S\"",)"
            R"("service_type":16,"start_type":2,"error_control":0,"account":"LocalSystem","recovery":{"actions":)"
            R"([{"type":"restart","delay_ms":2000},{"type":"restart","delay_ms":10000},{"type":"restart","delay_ms":60000}],)"
            R"("reset_seconds":86400,"non_crash_failures":true},"delayed_auto_start":false,"sid_type":0})");
  std::string unit = read_file_limited(scm.unit_path("S"), 4096).value();
  for (const char* line : {"ExecStart=\"/opt/my app/S\"\n", "Restart=on-failure\n", "RestartSec=2000ms\n", "WantedBy=multi-user.target\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
  }
  EXPECT_EQ(image_program("\"/opt/my app/S\""), "/opt/my app/S");
  EXPECT_EQ(image_program("/opt/S"), "/opt/S");
  ASSERT_TRUE(scm.remove_service("S"));
  EXPECT_FALSE(fs::exists(scm.unit_path("S")));
}

TEST(FileServiceManager, StartRunsTheProgramDetachedAndStopEndsIt) {
  Folder f;
  FileServiceManager scm(f.path + "/services");
  const std::string out = f.path + "/out";
  const std::string program = f.path + "/my service";
  ASSERT_TRUE(replace_file(program, fmt::format(
      "#!/bin/sh\n"
      "echo \"$# $SM_TEST $(readlink /proc/self/fd/0) $(cut -d' ' -f6 /proc/$$/stat)\" > '{0}'\n"
      "trap 'echo term >> \"{0}\"; exit 0' TERM\n"
      "while :; do sleep 0.05; done\n", out), ReplaceOptions{.mode = 0755}));
  ServiceConfig c;
  c.name = "S";
  c.image_path = "\"" + program + "\"";
  ASSERT_TRUE(scm.write_config(c));
  ::setenv("SM_TEST", "inherited", 1);
  auto started = scm.start_service("S");
  ASSERT_TRUE(started.has_value() && *started);
  auto status = scm.query_status("S").value();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, kServiceStartPending);
  for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string seen = read_file_limited(out, 4096).value();
  EXPECT_TRUE(seen.starts_with("0 inherited /dev/null ")) << seen;
  EXPECT_EQ(seen.find(" " + std::to_string(::getsid(0)) + "\n"), std::string::npos) << seen;
  EXPECT_FALSE(scm.start_service("S").value());  // runs already

  ASSERT_TRUE(scm.stop_service("S"));
  auto ended = [&] { return read_file_limited(out, 4096).value().find("term") != std::string::npos; };
  for (int i = 0; i < 200 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended());
  EXPECT_FALSE(scm.start_service("missing"));
}

}  // namespace
}  // namespace tarvel::sys
