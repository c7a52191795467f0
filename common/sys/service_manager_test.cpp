#include "common/sys/service_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/sys/files.h"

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

  ASSERT_TRUE(scm.report_status("TarvelTunService", {kServiceRunning, 4242, 0}));
  ASSERT_TRUE(scm.report_status("TarvelTunService", {kServiceStopped, 4242, 1}));
  EXPECT_EQ(scm.query_status("TarvelTunService").value(), (ServiceStatus{kServiceStopped, 4242, 1}));
  const std::string path = scm.status_path("TarvelTunService");
  EXPECT_EQ(read_file_limited(path, 100).value(), R"({"state":1,"pid":4242,"exit_code":1})");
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
  ASSERT_TRUE(replace_file(scm.status_path("S"), R"({"pid":7,"state":3})"));
  EXPECT_EQ(scm.query_status("S").value(), (ServiceStatus{kServiceStopPending, 7, 0}));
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

}  // namespace
}  // namespace tarvel::sys
