// In-app updates of the desktop: the pipe tool copied into the console user's update
// folders beside a release signature made with openssl. The test's own mount namespace
// gives the console user a home in the test's folder.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "common/crypto/digest.h"
#include "tests/service/service_tree.h"

namespace tarvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Passes the length along with the pointer, so NUL bytes in a program image are hashed too. The
// result is 64 lower-case hex digits, the form used in the folder names.
std::string sha256Of(const std::string& bytes) {
  auto d = crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return crypto::hex_lower(crypto::ByteView(d.data(), d.size()));
}

// A failing command is reported but does not end the test. The message reads argv[1], so a command
// needs at least one argument.
std::string run(const std::vector<std::string>& argv) {
  RunResult r = run_command(argv);
  EXPECT_EQ(r.exit_code, 0) << argv[0] << " " << argv[1] << ": " << r.output;
  return r.output;
}

// Where an image lies under the update folder, and the channel and architecture it claims.
struct ImageShape {
  std::string relative;
  std::string channel;
  std::string arch;
};

// Prepares a service that trusts a key made for the test. A test then builds claims(), signs them
// with sign(), puts the image and its signature file in place with place(), and connects from that
// image with hello().
class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tree.root() + "/home";
    fs::create_directories(home);
    // The console user's home, in this test's mount namespace only.
    std::string passwd;
    std::ifstream in("/etc/passwd");
    for (std::string line; std::getline(in, line);) {
      // A lookup by uid takes the first matching line, so an existing entry for this uid would
      // hide the one appended below.
      if (line.starts_with(fmt::format("{}:", kConsoleUid)) || line.find(fmt::format(":x:{}:", kConsoleUid)) != std::string::npos) continue;
      passwd += line + "\n";
    }
    passwd += fmt::format("tarvel-console:x:{0}:{0}:Tarvel console:{1}:/usr/sbin/nologin\n", kConsoleUid, home);
    std::ofstream(tree.root() + "/passwd") << passwd;
    ::chmod((tree.root() + "/passwd").c_str(), 0644);
    ASSERT_EQ(::mount((tree.root() + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0);
    // Set once the mount has succeeded, so that TearDown() does not unmount anything this fixture
    // has not mounted.
    mounted = true;

    run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", tree.root() + "/release.pem"});
    // The DER form of an Ed25519 public key ends in the 32 bytes of the key itself. In base64 they
    // take 44 characters, which the size check below confirms once the newline is cut off.
    std::string der = run({"sh", "-c", "openssl pkey -in \"$0\" -pubout -outform DER | tail -c 32 | base64",
                           tree.root() + "/release.pem"});
    key = der.substr(0, der.find('\n'));
    ASSERT_EQ(key.size(), 44u);
    std::ofstream(tree.root() + "/endpoints.json") << fmt::format(R"({{"release_public_key": "{}"}})", key);
    desktop = readFile(tree.app() + "/Tarvel");
    // Comes last, when the passwd entry and the file with the public key are both in place.
    ASSERT_TRUE(tree.start({"TARVEL_TEST_ENDPOINTS=" + tree.root() + "/endpoints.json"}));
  }
  void TearDown() override {
    if (mounted) ::umount("/etc/passwd");
  }

  std::string claims(const std::string& channel, const std::string& arch, const std::string& version,
                     const std::string& digest) const {
    return fmt::format(
        R"({{"product":"Tarvel","platform":"win32","channel":"{}","arch":"{}","version":"{}","desktop_sha256":"{}"}})",
        channel, arch, version, digest);
  }
  // The signature covers the exact bytes of the payload, so the file gets no newline. -rawin hands
  // openssl the message itself instead of a digest, and -w0 keeps the base64 on one line.
  std::string sign(const std::string& payload) {
    std::ofstream(tree.root() + "/payload") << payload;
    return run({"sh", "-c", "openssl pkeyutl -sign -inkey \"$0\" -rawin -in \"$1\" | base64 -w0", tree.root() + "/release.pem",
                tree.root() + "/payload"});
  }
  // The desktop program placed at `<home>/.local/share/Tarvel/updates/<relative>` with a
  // signature file beside it (none when empty); its path.
  std::string place(const std::string& relative, const std::string& signatureFile) {
    const std::string image = home + "/.local/share/Tarvel/updates/" + relative;
    fs::create_directories(fs::path(image).parent_path());
    fs::copy_file(tree.app() + "/Tarvel", image, fs::copy_options::overwrite_existing);
    // An empty argument writes nothing but also removes nothing: a signature from an earlier call
    // for the same folder stays there.
    if (!signatureFile.empty()) std::ofstream(fs::path(image).parent_path() / "release-signature.json") << signatureFile;
    // The image runs as another user, who needs to read it and pass through the folders. The
    // capital X adds the execute bit to folders and to files that already have one. This changes
    // file times, so it comes before the pause.
    run({"chmod", "-R", "a+rX", tree.root()});
    // A process's start is known to the clock tick: a file changed within one is too close.
    std::this_thread::sleep_for(50ms);
    return image;
  }
  // The payload is stored as a JSON string, not as an object, so that reading it back yields the
  // very bytes that were signed.
  std::string signatureFile(const std::string& payload, const std::string& signature) const {
    return fmt::format(R"({{"payload": {}, "signature": "{}"}})", quoted(payload), signature);
  }
  // Escapes quotes and backslashes, which is enough for the claims as they hold no control
  // characters: {"a":1} becomes "{\"a\":1}".
  static std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  // Runs the image as the desktop; its pid and what it printed.
  std::pair<int, std::string> hello(const std::string& image, const std::function<void()>& beforeConnect = {}) {
    for (int i = 0; i < 250 && !fs::exists(tree.socket()); ++i) std::this_thread::sleep_for(20ms);
    const std::string marker = tree.root() + "/connect-now";
    // A marker left by an earlier call would let the program connect before beforeConnect has run.
    fs::remove(marker);
    // setpriv replaces itself with the image, so the child's pid is the desktop's own, the one the
    // service names in its warnings.
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", image,
                                     "--socket", tree.socket()};
    if (beforeConnect) {
      argv.push_back("--connect-after");
      argv.push_back(marker);
    }
    argv.push_back(R"({"op":"hello"})");
    auto child = ChildProcess::start(argv);
    EXPECT_TRUE(child.has_value());
    if (!child) return {0, ""};
    if (beforeConnect) {
      // The program is already running but has not connected yet. The change made here thus falls
      // between its start and the service's check, and the marker then lets it connect.
      std::this_thread::sleep_for(100ms);
      beforeConnect();
      std::ofstream(marker) << "";
    }
    child->wait(30s);
    return {child->pid(), child->output()};
  }

  ServiceTree tree;
  std::string home;
  std::string key;
  std::string desktop;
  bool mounted = false;
};

TEST_F(Update, SignedImagesInBothFolderShapesAreAnswered) {
  const std::string digest = sha256Of(desktop);
  // The claims have to agree with the folder: the plain form goes with preview and AMD64, the
  // longer one with commercial and ARM64.
  const ImageShape cases[] = {
      {"releases/" + digest + "/Tarvel/Tarvel", "preview", "AMD64"},
      {"commercial/arm64/releases/" + digest + "/Tarvel/Tarvel", "commercial", "ARM64"},
  };
  for (const ImageShape& c : cases) {
    const std::string payload = claims(c.channel, c.arch, "0.15.45", digest);
    auto [pid, out] = hello(place(c.relative, signatureFile(payload, sign(payload))));
    EXPECT_TRUE(out.starts_with(R"({"value":{"ops":["hello",)")) << c.relative << ": " << out << tree.warnings();
  }
  EXPECT_EQ(tree.warnings(), "");
}

TEST_F(Update, ImagesThatFailTheirSignatureAreRefusedWithTheReason) {
  const std::string digest = sha256Of(desktop);
  const std::string good = claims("preview", "AMD64", "0.15.45", digest);
  const std::string relative = "releases/" + digest + "/Tarvel/Tarvel";
  std::string changed = signatureFile(good, sign(good));
  // Alters the version inside the stored payload and keeps the signature made for the old text.
  changed.replace(changed.find("0.15.45"), 7, "0.15.46");
  struct Case {
    std::string name;
    std::string signature;
    std::string reason;
    bool touch = false;
  } cases[] = {
      {"payload changed after signing", changed, "发行签名无效"},
      {"lower-case arch", signatureFile(claims("preview", "amd64", "0.15.45", digest), sign(claims("preview", "amd64", "0.15.45", digest))),
       "发行签名不适用于此客户端"},
      {"older release", signatureFile(claims("preview", "AMD64", "0.15.44", digest), sign(claims("preview", "AMD64", "0.15.44", digest))),
       "发行签名不适用于此客户端"},
      {"no signature", "", "客户端缺少发行签名"},
      {"signature too large", std::string(65537, ' '), "客户端缺少发行签名"},
      {"another file's digest",
       signatureFile(claims("preview", "AMD64", "0.15.45", sha256Of("other")), sign(claims("preview", "AMD64", "0.15.45", sha256Of("other")))),
       "客户端程序与发行签名不符"},
      {"touched after the start", signatureFile(good, sign(good)), "客户端程序文件在进程启动后被替换或改动", true},
  };
  for (const Case& c : cases) {
    const std::string image = place(relative, c.signature);
    // All cases share one folder, so the signature file of the case before has to be removed here.
    if (c.signature.empty()) fs::remove(fs::path(image).parent_path() / "release-signature.json");
    // Warnings add up over the cases. Searching from this offset keeps an earlier case's message
    // from satisfying a later one.
    const std::size_t before = tree.warnings().size();
    // chmod updates the file's change time even when mode and content stay the same, which is
    // enough for the refusal. For the other cases nullptr gives an empty function, and hello()
    // connects straight away.
    auto [pid, out] = hello(image, c.touch ? std::function<void()>([&] { ::chmod(image.c_str(), 0755); }) : nullptr);
    EXPECT_EQ(out.find(R"({"value")"), std::string::npos) << c.name << ": " << out;
    EXPECT_NE(tree.warnings().substr(before).find(fmt::format(
                  "拒绝 TUN 服务管道连接：进程 {} 是应用内更新版客户端，但未通过发行签名校验：{}", pid, c.reason)),
              std::string::npos)
        << c.name << ": " << tree.warnings().substr(before);
  }
}

TEST_F(Update, PathsOfAnotherShapeAreNoUpdateImage) {
  const std::string digest = sha256Of(desktop);
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Both images carry a valid signature for their claims, so the path alone decides: one has the
  // digest in upper case, the other has the channel and architecture folders swapped. The expected
  // warning is therefore the one for an unknown program, not for a failed signature.
  const ImageShape cases[] = {
      {"releases/" + upper + "/Tarvel/Tarvel", "preview", "AMD64"},
      {"arm64/commercial/releases/" + digest + "/Tarvel/Tarvel", "commercial", "ARM64"},
  };
  for (const ImageShape& c : cases) {
    const std::string payload = claims(c.channel, c.arch, "0.15.45", digest);
    const std::size_t before = tree.warnings().size();
    auto [pid, out] = hello(place(c.relative, signatureFile(payload, sign(payload))));
    EXPECT_EQ(out.find(R"({"value")"), std::string::npos) << c.relative << ": " << out;
    EXPECT_NE(tree.warnings().substr(before).find(
                  fmt::format("拒绝 TUN 服务管道连接：进程 {} 不是已安装的 Tarvel 客户端或其更新版本", pid)),
              std::string::npos)
        << c.relative << ": " << tree.warnings().substr(before);
  }
}

}  // namespace
}  // namespace tarvel::testing
