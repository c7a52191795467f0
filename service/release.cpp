/*
 * Decides from text alone whether a path has the shape of an update image, which channel and
 * architecture it stands for, and whether a signature file admits a release for them. No file is
 * opened here: callers pass in paths and bytes. signedRelease takes channel and architecture from
 * releaseFolder and hands them to checkReleaseSignature, so the signed claims must agree with the
 * folder the image lies in.
 */
#include "service/release.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "common/crypto/ed25519.h"
#include "common/text/base64.h"
#include "common/text/regex.h"
#include "coreconfig/settings.h"
#include "service/json.h"

namespace service {

namespace {

// Empty parts are dropped, so leading, doubled and trailing slashes make no difference: "/a//b/"
// gives a and b. Dots stay as they are; nothing is resolved.
std::vector<std::string> parts(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    auto slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > at) out.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

// The unsigned char parameter keeps bytes above 0x7F from reaching tolower as negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The expression is built on the first call and kept for the life of the process. Upper-case
// digits do not match.
bool releaseHash(std::string_view s) {
  static const auto* p = new tarvel::text::Regex(tarvel::text::Regex::must("^[0-9a-f]{64}$"));
  return p->full_match(s);
}

// Dotted decimal numbers; none when the text is not of that form.
std::optional<std::vector<unsigned long>> versionNumbers(std::string_view v) {
  std::vector<unsigned long> out;
  if (v.empty()) return std::nullopt;
  std::size_t at = 0;
  while (true) {
    auto dot = v.find('.', at);
    std::string_view part = v.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    unsigned long n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // from_chars must use up the whole part, so "15x", the empty part in "1..2" or after a
    // trailing dot, and a number too large for unsigned long all give none.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    out.push_back(n);
    if (dot == std::string_view::npos) return out;
    at = dot + 1;
  }
}

// release-signature.json: the claims as JSON text and the signature over exactly its bytes.
struct releaseSignature {
  std::string Payload;
  std::string Signature;
};

// The string members of an object, matched without regard to case.
std::optional<std::string> member(const Value& object, std::string_view name, bool& wrongKind) {
  // A null counts as absent, and of several matching names the last string wins. wrongKind is set
  // but never cleared here, so a caller can gather several calls in one flag and test it once.
  std::optional<std::string> found;
  for (const auto& m : object.as_object()) {
    if (!coreconfig::foldEqual(m.key, name)) continue;
    if (m.value.is_null()) continue;
    if (!m.value.is_string()) {
      wrongKind = true;
      return std::nullopt;
    }
    found = m.value.as_string();
  }
  return found;
}

}  // namespace

// Searches anywhere in the lowered path and never fails: a path without these folders is preview
// and AMD64. The shape of the path is releaseImage's concern.
std::pair<std::string, std::string> releaseFolder(std::string_view path) {
  std::string p = lower(path);
  return {p.find("/updates/commercial/") != std::string::npos ? "commercial" : "preview",
          p.find("/arm64/releases/") != std::string::npos ? "ARM64" : "AMD64"};
}

bool releaseImage(std::string_view path, std::string_view localAppData) {
  // parts drops leading slashes, so a relative path would later look the same as an absolute one;
  // it has to be refused here.
  if (localAppData.empty() || localAppData.front() != '/' || path.empty() || path.front() != '/') return false;
  std::vector<std::string> base = parts(localAppData);
  base.push_back("Tarvel");
  base.push_back("updates");
  std::vector<std::string> p = parts(path);
  if (p.size() <= base.size()) return false;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (lower(p[i]) != lower(base[i])) return false;
  }
  std::size_t i = base.size();
  // The optional folders are taken in this order only. With arm64/commercial the first test
  // misses, the second steps over arm64, and five parts remain where four are required.
  if (i < p.size() && lower(p[i]) == "commercial") ++i;
  if (i < p.size() && lower(p[i]) == "arm64") ++i;
  if (p.size() - i != 4) return false;
  // The hash goes in unlowered, unlike its neighbours, so upper-case hex is refused.
  return lower(p[i]) == "releases" && releaseHash(p[i + 1]) && lower(p[i + 2]) == "tarvel" && lower(p[i + 3]) == "tarvel";
}

Result<releaseClaims> checkReleaseSignature(std::string_view bytes, std::string_view key, std::string_view channel,
                                            std::string_view arch, std::string_view minVersion) {
  auto keyBytes = tarvel::text::base64_decode(key);
  if (!keyBytes || keyBytes->size() != 32) return fail("服务没有内置发行签名公钥，不接受应用内更新版客户端");
  auto file = parse(bytes);
  bool wrong = false;
  if (!file || !file->is_object()) return fail("发行签名格式不正确");
  // A missing signature becomes empty text and is refused below by its length. A null does the
  // same, while another kind sets wrong.
  releaseSignature signature{member(*file, "payload", wrong).value_or(""), member(*file, "signature", wrong).value_or("")};
  if (wrong) return fail("发行签名格式不正确");
  auto sig = tarvel::text::base64_decode(signature.Signature);
  if (!sig) return fail("发行签名无效");
  tarvel::crypto::Ed25519PublicKey pub{};
  std::copy(keyBytes->begin(), keyBytes->end(), pub.begin());
  const std::string& text = signature.Payload;
  // The signature covers the payload string as it reads after JSON unescaping. It is not encoded
  // anew, so spacing and member order of the claims count too.
  if (sig->size() != 64 ||
      !tarvel::crypto::ed25519_verify(pub, tarvel::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                      tarvel::crypto::ByteView(sig->data(), sig->size()))) {
    return fail("发行签名无效");
  }
  // Parsed only once the signature holds, so unsigned text is not read as claims.
  auto claimsValue = parse(text);
  if (!claimsValue || !claimsValue->is_object()) return fail("发行签名内容不正确");
  releaseClaims c;
  c.Product = member(*claimsValue, "product", wrong).value_or("");
  c.Platform = member(*claimsValue, "platform", wrong).value_or("");
  c.Channel = member(*claimsValue, "channel", wrong).value_or("");
  c.Arch = member(*claimsValue, "arch", wrong).value_or("");
  c.Version = member(*claimsValue, "version", wrong).value_or("");
  c.DesktopSHA256 = member(*claimsValue, "desktop_sha256", wrong).value_or("");
  if (wrong) return fail("发行签名内容不正确");
  // A signed release of any age would stay admitted for ever: older ones are refused.
  auto version = versionNumbers(c.Version);
  auto oldest = versionNumbers(minVersion);
  bool tooOld = !version || (oldest && *version < *oldest);
  // Versions compare number by number: 0.16 is newer than 0.15.45 because 16 exceeds 15. A claimed
  // version that is not dotted numbers counts as too old. Channel and architecture must match in
  // case as well.
  if (c.Product != "Tarvel" || c.Platform != "win32" || c.Channel != channel || c.Arch != arch || tooOld ||
      !releaseHash(c.DesktopSHA256)) {
    return fail("发行签名不适用于此客户端");
  }
  return c;
}

}  // namespace service
