#include "desktop/import/ssh_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/scoped_env.h"

namespace tarvel::imports {
namespace {

namespace fs = std::filesystem;
using tarvel::testing::ScopedEnv;
using settings::ErrorCode;

void write_file(const fs::path& path, const std::string& text, bool executable = false) {
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A stand-in client: it records its arguments one per line and answers as DIR/mode says.
struct FakeSsh {
  testing::TempDir dir;
  fs::path program = fs::path(dir.path()) / "ssh";

  FakeSsh() {
    write_file(program,
               "#!/bin/sh\n"
               "PATH=/usr/bin:/bin\n"
               "d=$(dirname \"$0\")\n"
               ": > \"$d/args\"\n"
               "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/args\"; done\n"
               "case $(cat \"$d/mode\") in\n"
               "  echo) cat ;;\n"
               "  json) printf '  {\"a\": 1}\\n\\n' ;;\n"
               "  banner) echo Welcome; echo '{\"a\": 1}' ;;\n"
               "  array) echo '[1]' ;;\n"
               "  missing) echo 'sh: python3: not found' >&2; exit 127 ;;\n"
               "  hostkey) echo 'Host key verification failed.' >&2; exit 255 ;;\n"
               "  changed) echo '@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @' >&2; exit 255 ;;\n"
               "  denied) echo 'root@h: PERMISSION DENIED (publickey).' >&2; exit 255 ;;\n"
               "  refused) echo 'connect to host h port 22: Connection refused' >&2; exit 255 ;;\n"
               "  sleep) exec sleep 30 ;;\n"
               "esac\n",
               true);
  }
  void mode(const std::string& m) { write_file(fs::path(dir.path()) / "mode", m); }
  std::vector<std::string> args() {
    std::vector<std::string> lines;
    std::istringstream in(read_file(fs::path(dir.path()) / "args"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

json::Value device(std::string_view key_file) {
  json::Object object{{"name", "n"}, {"host", "-oProxyCommand=x"}, {"user", "root"}, {"port", 2222},
                      {"proxy_port", 7900}, {"key_file", key_file}, {"node", "n1"}};
  return json::Value(std::move(object));
}

TEST(SshRunner, FindsTheFirstExecutableSshAlongPath) {
  testing::TempDir root;
  fs::path plain = fs::path(root.path()) / "plain", folder = fs::path(root.path()) / "folder",
           good = fs::path(root.path()) / "good", later = fs::path(root.path()) / "later";
  for (const fs::path& p : {plain, folder, good, later}) fs::create_directory(p);
  write_file(plain / "ssh", "not executable");
  fs::create_directory(folder / "ssh");
  write_file(good / "ssh", "#!/bin/sh\n", true);
  write_file(later / "ssh", "#!/bin/sh\n", true);
  write_file(good / "ssh.exe", "#!/bin/sh\n", true);
  {
    ScopedEnv path("PATH", plain.string() + ":" + folder.string() + "::" + good.string() + ":" + later.string());
    ScopedEnv pathext("PATHEXT", ".EXE");
    EXPECT_EQ(find_ssh_executable(), good / "ssh");
  }
  {
    ScopedEnv path("PATH", plain.string() + ":" + folder.string());
    EXPECT_EQ(find_ssh_executable(), std::nullopt);
  }
  {
    ScopedEnv path("PATH", std::nullopt);
    EXPECT_EQ(find_ssh_executable(), std::nullopt);
  }
}

TEST(SshRunner, BuildsTheFixedCommandLine) {
  FakeSsh ssh;
  ssh.mode("json");
  ScopedEnv endpoints("TARVEL_TEST_ENDPOINTS", std::nullopt);
  const std::vector<std::string> fixed{"-T",
                                       "-o", "BatchMode=yes",
                                       "-o", "StrictHostKeyChecking=yes",
                                       "-o", "ConnectTimeout=8",
                                       "-o", "ServerAliveInterval=5",
                                       "-o", "ServerAliveCountMax=2",
                                       "-o", "ClearAllForwardings=yes",
                                       "-p", "2222",
                                       "-l", "root"};
  std::vector<std::string> without_key{ssh.program.string()};
  without_key.insert(without_key.end(), fixed.begin(), fixed.end());
  std::vector<std::string> with_key = without_key;
  without_key.insert(without_key.end(), {"--", "-oProxyCommand=x", "sh -s"});
  with_key.insert(with_key.end(), {"-i", "/keys/my key", "-o", "IdentitiesOnly=yes", "--", "-oProxyCommand=x", "sh -s"});

  ASSERT_TRUE(run_ssh(device(""), "sh -s", "", 10, ssh.program).has_value());
  EXPECT_EQ(ssh.args(), without_key);
  EXPECT_EQ(ssh.args().size(), 21u);
  ASSERT_TRUE(run_ssh(device("/keys/my key"), "sh -s", "", 10, ssh.program).has_value());
  EXPECT_EQ(ssh.args(), with_key);
  EXPECT_EQ(ssh.args().size(), 25u);

  testing::TempDir files;
  fs::path endpoints_file = fs::path(files.path()) / "endpoints.json";
  write_file(endpoints_file, R"({"ssh_config": "/tmp/x/ssh_config"})");
  ScopedEnv test_endpoints("TARVEL_TEST_ENDPOINTS", endpoints_file.string());
  auto named = ssh_arguments(device(""), "sh -s", ssh.program);
  ASSERT_EQ(named.size(), 23u);
  EXPECT_EQ(named[1], "-F");
  EXPECT_EQ(named[2], "/tmp/x/ssh_config");
}

TEST(SshRunner, TurnsEachOutcomeIntoAValueOrAMessage) {
  FakeSsh ssh;
  struct Case {
    std::string mode, command;
    ErrorCode code;
    std::string_view expected;  // the value's compact text or the message
  } cases[] = {
      {"echo", "sh -s", ErrorCode::action_refused, R"({"b":[1,2]})"},
      {"json", "sh -s", ErrorCode::action_refused, R"({"a":1})"},
      {"banner", "sh -s", ErrorCode::action_refused, "服务器响应无法识别，请确认支持 Python 3 且登录脚本没有额外输出。"},
      {"array", "sh -s", ErrorCode::internal_error, "server response is not an object"},
      {"missing", "python3 -c 'x'", ErrorCode::action_refused, R"({"ok":false,"stage":"python"})"},
      {"missing", "sh -s", ErrorCode::action_refused, "无法连接服务器。请检查地址、SSH 端口、Python 3 和密钥登录是否可用。"},
      {"hostkey", "sh -s", ErrorCode::action_refused,
       "尚未信任服务器或服务器指纹已变化。请先在终端 SSH 登录并核对指纹，再返回检测。"},
      {"changed", "sh -s", ErrorCode::action_refused,
       "尚未信任服务器或服务器指纹已变化。请先在终端 SSH 登录并核对指纹，再返回检测。"},
      {"denied", "sh -s", ErrorCode::action_refused, "SSH 认证失败。请选择有效私钥，或先将密钥加入系统 SSH agent。"},
      {"refused", "sh -s", ErrorCode::action_refused,
       "无法连接服务器。请检查地址、SSH 端口、Python 3 和密钥登录是否可用。"},
      {"sleep", "sh -s", ErrorCode::action_refused, "服务器操作超过 40 秒，请检查网络后重新检测状态。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.command);
    ssh.mode(c.mode);
    auto result = run_ssh(device(""), c.command, R"({"b": [1, 2]})", c.mode == "sleep" ? 1 : 10, ssh.program);
    if (result) {
      EXPECT_EQ(json::compact_json(*result, {}), c.expected);
    } else {
      EXPECT_EQ(result.error().code, c.code);
      EXPECT_EQ(result.error().message, c.expected);
    }
  }

  auto missing = run_ssh(device(""), "sh -s", "", 10, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "未找到 OpenSSH 客户端，请安装系统的 OpenSSH 客户端后重试。");
  auto broken = run_ssh(device(""), "sh -s", "", 10, fs::path(ssh.dir.path()) / "absent");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message, "SSH 无法启动，请检查 OpenSSH 安装。");
}

}  // namespace
}  // namespace tarvel::imports
