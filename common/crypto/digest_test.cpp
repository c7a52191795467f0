/*
 * Checks the digests, the HMAC, the incremental hasher and the constant-time comparison. Published
 * vectors fix the expected values, Python's hashlib and hmac cover many more lengths, and the
 * one-shot functions then serve as the reference for hashing in pieces. Generated data comes from
 * fixed seeds, so each run sees the same bytes.
 */
#include "common/crypto/digest.h"

#include <gtest/gtest.h>

#include <random>

#include "common/crypto/test_support.h"

namespace tarvel::crypto {
namespace {

using testing::from_hex;
using testing::run_python;
using testing::split_lines;

TEST(Digest, KnownVectors) {
  struct Case {
    std::string message;
    const char* sha256;
    const char* sha512;
  };
  // The third message has 56 bytes: with the 0x80 byte and the 8-byte length SHA-256 needs 65, so
  // its padding spills into a second block. The million letters exercise a long run of blocks.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81"
       "a538327af927da3e"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
       "2a9ac94fa54ca49f"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd703"
       "54ec631238ca3445"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e"
       "4eadb217ad8cc09b"},
  };
  for (const Case& c : cases) {
    // A failure prints the size and not the message, which may be a million characters long.
    EXPECT_EQ(hex_lower(sha256(c.message)), c.sha256) << c.message.size();
    EXPECT_EQ(hex_lower(sha512(c.message)), c.sha512) << c.message.size();
  }
}

TEST(Digest, HmacSha256KnownVectors) {
  // RFC 4231 test cases 1, 2, 3, 4, 6 and 7 (the last two with keys longer than a block).
  struct Case {
    Bytes key;
    Bytes data;
    const char* mac;
  };
  // Keys of 20, 4 and 25 bytes are shorter than the 64-byte block and are padded with zeros; the
  // 131-byte keys are hashed first.
  const Case cases[] = {
      {Bytes(20, 0x0b), from_hex("4869205468657265"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {from_hex("4a656665"), from_hex("7768617420646f2079612077616e7420666f72206e6f7468696e673f"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {Bytes(131, 0xaa), ByteView("Test Using Larger Than Block-Size Key - Hash Key First").to_bytes(),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Bytes(131, 0xaa),
       ByteView("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
                "be hashed before being used by the HMAC algorithm.")
           .to_bytes(),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_lower(hmac_sha256(c.key, c.data)), c.mac);
  }
}

// Generated keys and messages around the block sizes, compared with hashlib and hmac.
TEST(Digest, MatchesPython) {
  std::mt19937 rng(20261221);
  std::vector<std::pair<Bytes, Bytes>> cases;
  // The lengths bracket the padding limits. SHA-256 fits 55 bytes in one block, as 55 + 1 + 8 =
  // 64, and needs a second from 56. SHA-512 fits 111, as 111 + 1 + 16 = 128, and needs a second
  // from 112.
  const std::size_t lengths[] = {0, 1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 1000, 70000};
  // HMAC uses a key of up to 64 bytes as it is and hashes one of 65, so both sides of that switch
  // are covered. Length 0 reaches the substitute pointer in hmac_sha256.
  for (std::size_t key_len : {0, 1, 32, 63, 64, 65, 200}) {
    for (std::size_t msg_len : lengths) {
      Bytes key(key_len), msg(msg_len);
      for (auto& b : key) b = static_cast<std::uint8_t>(rng());
      for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
      cases.emplace_back(key, msg);
    }
  }
  std::string input;
  // An empty key or message still leaves its side of the space, so split(" ") in the script yields
  // two fields for each line, even when both are empty.
  for (const auto& [key, msg] : cases) input += hex_lower(key) + " " + hex_lower(msg) + "\n";
  std::string out = run_python(R"(
import hashlib, hmac, sys
for line in sys.stdin.read().splitlines():
    key, msg = (bytes.fromhex(p) for p in line.split(" "))
    print(hashlib.sha256(msg).hexdigest(), hashlib.sha512(msg).hexdigest(),
          hmac.new(key, msg, hashlib.sha256).hexdigest())
)",
                               input);
  auto lines = split_lines(out);
  // Stops here if a line is missing, since the loop pairs output and cases by index.
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [key, msg] = cases[i];
    // The order must match the script's print: SHA-256, SHA-512, then the HMAC, with single spaces
    // as print puts them.
    std::string ours = hex_lower(sha256(msg)) + " " + hex_lower(sha512(msg)) + " " + hex_lower(hmac_sha256(key, msg));
    EXPECT_EQ(ours, lines[i]) << "key " << key.size() << " message " << msg.size();
  }
}

TEST(Digest, IncrementalEqualsOneShot) {
  std::mt19937 rng(7);
  Bytes msg(5000);
  for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
  Sha256 h256;
  Sha512 h512;
  for (std::size_t pos = 0; pos < msg.size();) {
    // Pieces run from 0 to 199 bytes, so they rarely line up with a block, and the last is cut to
    // what remains. A draw of 0 makes an empty update, which must leave the hash unchanged; the
    // loop then draws again.
    std::size_t n = std::min<std::size_t>(rng() % 200, msg.size() - pos);
    h256.update(ByteView(msg.data() + pos, n));
    h512.update(ByteView(msg.data() + pos, n));
    pos += n;
  }
  EXPECT_EQ(h256.finish(), sha256(msg));
  EXPECT_EQ(h512.finish(), sha512(msg));
  // Finishing starts a fresh hash.
  h256.update("abc");
  // The expected value is the published digest of "abc", so any leftover of the 5000 bytes hashed
  // before would show.
  EXPECT_EQ(hex_lower(h256.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, ConstantTimeEquality) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Covers equal contents, a difference in the last byte, a shorter second text and the empty text
  // on both sides or one.
  const Case cases[] = {
      {"", "", true}, {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false}, {"", "a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(equal_constant_time(c.a, c.b), c.equal) << c.a << " / " << c.b;
  // Octet arrays and texts are the same bytes; a literal is taken without its final zero.
  const std::uint8_t raw[] = {'a', 'b', 'c'};
  const std::array<std::uint8_t, 3> arr = {'a', 'b', 'c'};
  // The octet array enters ByteView as a range with its full length of 3, while the literal goes
  // through the text constructor and strlen.
  EXPECT_TRUE(equal_constant_time(raw, "abc"));
  EXPECT_TRUE(equal_constant_time(arr, std::string("abc")));
  // The literal occupies 4 bytes with its zero, but the view must count 3.
  EXPECT_EQ(ByteView("abc").size(), 3u);
}

}  // namespace
}  // namespace tarvel::crypto
