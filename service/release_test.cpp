/*
 * Tests the shape of update image paths and the checks on a release signature. claims writes the
 * text to be signed, Signer signs it with a fresh key pair and wraps it as a signature file, and
 * checkReleaseSignature gets that file with the channel, architecture and oldest version to hold
 * it to. Everything is built in memory; no file is read.
 */
#include "service/release.h"

#include <gtest/gtest.h>

#include "common/crypto/ed25519.h"
#include "common/text/base64.h"
#include "service/json.h"

namespace service {
namespace {

// Has the form releaseHash accepts, and serves both as folder name and as signed digest.
const std::string kHash(64, 'a');

// Each Signer has a key pair of its own, so a second one supplies a well-formed but wrong key.
struct Signer {
  tarvel::crypto::Ed25519KeyPair keys = tarvel::crypto::ed25519_generate();
  std::string publicKey() const { return tarvel::text::base64_encode(std::string(keys.public_key.begin(), keys.public_key.end())); }
  std::string file(const std::string& payload, bool tamper = false) const {
    auto sig = tarvel::crypto::ed25519_sign(
        keys.seed, tarvel::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    std::string shown = payload;
    // One byte is changed after signing, so the file remains readable JSON while the signature no
    // longer fits. An x turns into y, so the byte differs in either case.
    if (tamper) shown[shown.size() / 2] = shown[shown.size() / 2] == 'x' ? 'y' : 'x';
    tarvel::json::Object o{{"payload", shown}, {"signature", tarvel::text::base64_encode(std::string(sig.begin(), sig.end()))}};
    return Encode(Value(std::move(o)));
  }
};

// The arguments are pasted in without escaping, so they must hold no quotes or backslashes.
// Product, platform and digest are fixed at acceptable values, which leaves the arguments to
// decide the outcome.
std::string claims(const std::string& arch, const std::string& version, const std::string& channel = "preview") {
  return R"({"product":"Tarvel","platform":"win32","channel":")" + channel + R"(","arch":")" + arch +
         R"(","version":")" + version + R"(","desktop_sha256":")" + kHash + "\"}";
}

TEST(ReleaseImage, ShapeUnderTheUsersDataFolder) {
  const std::string home = "/home/u/.local/share";
  // Folder names match in any case, the hash only in lower case, and commercial has to come before
  // arm64.
  struct Case {
    std::string path;
    bool image;
  } cases[] = {
      {home + "/Tarvel/updates/releases/" + kHash + "/Tarvel/Tarvel", true},
      {home + "/Tarvel/updates/commercial/arm64/releases/" + kHash + "/Tarvel/Tarvel", true},
      {home + "/tarvel/UPDATES/Commercial/releases/" + kHash + "/Tarvel/Tarvel", true},
      {home + "/Tarvel/updates/arm64/commercial/releases/" + kHash + "/Tarvel/Tarvel", false},
      {home + "/Tarvel/updates/releases/" + std::string(64, 'A') + "/Tarvel/Tarvel", false},
      {home + "/Tarvel/updates/releases/" + kHash + "/Tarvel/Other", false},
      {"/opt/Tarvel/updates/releases/" + kHash + "/Tarvel/Tarvel", false},
  };
  for (const Case& c : cases) EXPECT_EQ(releaseImage(c.path, home), c.image) << c.path;
  // The x shows that releaseFolder does not ask for a valid hash; it only searches for the folder
  // names.
  EXPECT_EQ(releaseFolder(home + "/Tarvel/updates/commercial/arm64/releases/x"), std::make_pair(std::string("commercial"), std::string("ARM64")));
  EXPECT_EQ(releaseFolder(home + "/Tarvel/updates/releases/x"), std::make_pair(std::string("preview"), std::string("AMD64")));
}

TEST(ReleaseSignature, ClaimsMustBeSignedAndFitTheImage) {
  Signer s;
  // The claimed version equals the oldest one admitted, so the limit is inclusive.
  auto ok = checkReleaseSignature(s.file(claims("AMD64", "0.15.45")), s.publicKey(), "preview", "AMD64", "0.15.45");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->DesktopSHA256, kHash);
  // The second number decides, 16 over 15; the missing third one does not matter.
  EXPECT_TRUE(checkReleaseSignature(s.file(claims("ARM64", "0.16", "commercial")), s.publicKey(), "commercial", "ARM64", "0.15.45"));

  Signer other;
  // The cases follow the order of the checks: key, file form, signature, form of the claims, then
  // their values. "not json" is properly signed, so it passes verification and fails only when the
  // claims are parsed.
  struct Case {
    std::string file;
    std::string key;
    const char* error;
  } cases[] = {
      {s.file(claims("AMD64", "0.15.45")), "", "服务没有内置发行签名公钥，不接受应用内更新版客户端"},
      {"[]", s.publicKey(), "发行签名格式不正确"},
      {s.file(claims("AMD64", "0.15.45"), true), s.publicKey(), "发行签名无效"},
      {s.file(claims("AMD64", "0.15.45")), other.publicKey(), "发行签名无效"},
      {R"({"payload":"{}","signature":"not base64!"})", s.publicKey(), "发行签名无效"},
      {s.file("not json"), s.publicKey(), "发行签名内容不正确"},
      {s.file(claims("amd64", "0.15.45")), s.publicKey(), "发行签名不适用于此客户端"},
      {s.file(claims("AMD64", "0.15.44")), s.publicKey(), "发行签名不适用于此客户端"},
      {s.file(claims("AMD64", "")), s.publicKey(), "发行签名不适用于此客户端"},
      {s.file(claims("AMD64", "0.15.x")), s.publicKey(), "发行签名不适用于此客户端"},
      {s.file(claims("AMD64", "0.15.45", "commercial")), s.publicKey(), "发行签名不适用于此客户端"},
  };
  for (const Case& c : cases) {
    auto r = checkReleaseSignature(c.file, c.key, "preview", "AMD64", "0.15.45");
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().message, c.error) << c.file;
  }
}

}  // namespace
}  // namespace service
