#include "desktop/settings/data_protection.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvel::settings {
namespace {

using crypto::ByteView;
using crypto::Bytes;

// The application's own entropy is eighteen bytes; any other must not open its blobs.
const Bytes kEntropy = ByteView("Tarvel settings v1").to_bytes();

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(SystemDataProtection, ProtectedBytesOpenOnlyWithTheSameEntropy) {
  auto dp = make_user_data_protection();
  const std::string plain = "{\"password\": \"p@ss 隧道\"}";
  auto first = dp->protect(ByteView(plain.data()), kEntropy, u"Tarvel");
  auto second = dp->protect(ByteView(plain.data()), kEntropy, u"Tarvel");
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(*first, *second) << "each protection is randomised";
  EXPECT_EQ(text_of(*first).find("p@ss"), std::string::npos) << "the blob does not hold the text";

  for (const Bytes* blob : {&*first, &*second}) {
    auto back = make_user_data_protection()->unprotect(*blob, kEntropy);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(text_of(*back), plain);
  }

  const Bytes other_entropies[] = {ByteView("Tarvel settings v2").to_bytes(), Bytes{},
                                   ByteView("Tarvel settings v").to_bytes()};
  for (const Bytes& entropy : other_entropies) {
    auto refused = dp->unprotect(*first, entropy);
    ASSERT_FALSE(refused) << text_of(entropy);
    EXPECT_NE(refused.error().message.find("(os error "), std::string::npos) << refused.error().message;
  }
}

TEST(SystemDataProtection, DamagedOrCutBlobsAreRefused) {
  auto dp = make_user_data_protection();
  auto blob = dp->protect(ByteView("secret"), kEntropy, u"Tarvel");
  ASSERT_TRUE(blob) << blob.error().message;
  // The tail holds the encrypted text and its check; wine leaves some bytes of the head
  // (the system's key choice, the description) unchecked, so only the tail is changed.
  for (std::size_t i : {blob->size() - 1, blob->size() - 20, blob->size() - 30}) {
    Bytes changed = *blob;
    changed[i] ^= 0x01;
    EXPECT_FALSE(dp->unprotect(changed, kEntropy)) << "byte " << i;
  }
  for (std::size_t n : {std::size_t{0}, std::size_t{5}, blob->size() - 1}) {
    EXPECT_FALSE(dp->unprotect(ByteView(blob->data(), n), kEntropy)) << n;
  }
}

}  // namespace
}  // namespace tarvel::settings
