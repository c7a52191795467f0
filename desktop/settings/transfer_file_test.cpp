/*
 * Checks the transfer file from both directions: the exact text that sealing writes, and the
 * strictness with which opening reads. The tests start from a freshly sealed file or a scripted
 * random source, then compare its parts, edit its text or exchange it with a Python
 * implementation. Edits are made on the text rather than through the envelope type, so they can
 * produce forms the writer never emits. The size tests work at the exact boundary on each side.
 */
#include "desktop/settings/transfer_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "common/crypto/digest.h"
#include "common/crypto/test_support.h"
#include "common/text/base64.h"
#include "desktop/settings/transfer_test_support.h"

namespace tarvel::settings {
namespace {

using test::PythonCommand;
using test::run_python_transfer;

// A space and non-ASCII characters make the byte-wise handling of the passphrase matter.
const std::string kPassphrase = "correct horse 电池";
// The UTF-8 length plus the 16-byte tag must not be a multiple of 3, because the defect test needs
// `=` padding in the data text. Keep that in mind when editing this payload.
const std::string kPayload =
    R"({"version":3,"nodes":{"香港 01":{"type":"ss","server":"hk.example","port":443,"password":"s3cr\"t/x"}},)"
    R"("routes":[],"ui_preferences":{"theme":"dark","sidebar_width":240.25}})";

// Reports a failure without stopping, since the ASSERT macros cannot be used in a function that
// returns a value. The empty string returned then makes the caller's own checks fail.
std::string sealed(std::string_view payload = kPayload, std::string_view passphrase = kPassphrase) {
  auto file = seal_transfer_file(payload, passphrase);
  EXPECT_TRUE(file) << (file ? "" : file.error().message);
  return file ? *file : std::string();
}

// Replaces the first occurrence of `from`, which the test requires to be present.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  auto pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  // EXPECT_NE does not return, so the guard keeps `replace` from being called with npos, which
  // would throw. Only the first match changes: "600000" therefore hits the iteration count, which
  // stands before any base64 text.
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

std::string member_text(const std::string& file, std::string_view name) {
  auto start = file.find(fmt::format("\"{}\":\"", name));
  EXPECT_NE(start, std::string::npos);
  // The 4 covers the two quotes around the name, the colon and the value's opening quote:
  // `"salt":"` is 8 characters, 4 plus 4. The value ends at the next quote, which works because
  // base64 contains none.
  start += name.size() + 4;
  return file.substr(start, file.find('"', start) - start);
}

TEST(TransferFile, SealWritesTheCompactEnvelopeInOrder) {
  std::string file = sealed();
  auto e = read_transfer_envelope(file);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->iterations, 600000u);
  std::string salt = text::base64_encode(e->salt), nonce = text::base64_encode(e->nonce);
  // 16 bytes make five full groups and one leftover byte, so 24 characters ending in two padding
  // signs. The 12-byte nonce is four full groups, so 16 characters and no padding.
  EXPECT_EQ(salt.size(), 24u);
  EXPECT_TRUE(salt.ends_with("=="));
  EXPECT_EQ(nonce.size(), 16u);
  EXPECT_EQ(nonce.find('='), std::string::npos);
  // GCM ciphertext is as long as the plaintext; the extra 16 bytes are the tag.
  EXPECT_EQ(e->sealed.size(), kPayload.size() + 16);
  EXPECT_EQ(file, R"({"format":"tarvel-transfer","version":1,"kdf":{"name":"pbkdf2-sha256","iterations":600000,"salt":")" +
                      salt + R"("},"cipher":{"name":"aes-256-gcm","nonce":")" + nonce + R"("},"data":")" +
                      text::base64_encode(e->sealed) + "\"}");
  // Ties the associated data to the file: it is the text up to `data`, closed with a brace.
  EXPECT_EQ(transfer_header_text(*e), file.substr(0, file.find(",\"data\"")) + "}");
}

TEST(TransferFile, TwoSealsDifferAndBothOpen) {
  std::string first = sealed(), second = sealed();
  EXPECT_NE(first, second);
  EXPECT_NE(member_text(first, "salt"), member_text(second, "salt"));
  EXPECT_NE(member_text(first, "nonce"), member_text(second, "nonce"));
  for (const std::string& file : {first, second}) {
    auto payload = open_transfer_file(file, kPassphrase);
    ASSERT_TRUE(payload) << payload.error().message;
    EXPECT_EQ(*payload, kPayload);
  }
  // Nothing but the tag is sealed here. An empty passphrase works at this level, because the
  // minimum length is enforced by the export action and not by sealing.
  auto empty = open_transfer_file(sealed("", ""), "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

// Our files open in the Python implementation byte for byte, and its files (other
// iteration counts, members reordered, indented) open here.
TEST(TransferFile, InteroperatesWithAnIndependentImplementation) {
  const std::string ours = sealed();
  // The checks below address the results by position in this list: 0 and 1 open our file, 2 to 4
  // seal with counts inside the bounds, and 5 and 6 lie one step outside on either side.
  std::vector<PythonCommand> commands = {
      {"open", ours, kPassphrase},
      {"open", ours, kPassphrase + " "},
      {"seal", kPayload, kPassphrase, 1000000},
      {"seal", kPayload, kPassphrase, 600000},
      {"seal", kPayload, kPassphrase, 2000000},
      {"seal", kPayload, kPassphrase, 599999},
      {"seal", kPayload, kPassphrase, 2000001},
  };
  auto results = run_python_transfer(commands);
  ASSERT_TRUE(results[0]);
  EXPECT_EQ(*results[0], kPayload);
  EXPECT_FALSE(results[1]) << "the Python side refuses a wrong passphrase";

  struct Expect {
    std::size_t index;
    bool opens;
  };
  // The out-of-range files are asserted to exist first, so it is our reader that refuses them and
  // not the Python side failing to produce them.
  for (Expect x : {Expect{2, true}, Expect{3, true}, Expect{4, true}, Expect{5, false}, Expect{6, false}}) {
    SCOPED_TRACE(commands[x.index].iterations);
    ASSERT_TRUE(results[x.index]);
    const std::string& file = *results[x.index];
    // Confirms that the layout really differs from ours; otherwise opening the file would prove
    // nothing about member order or white space.
    ASSERT_NE(file.find("\n  \"data\": "), std::string::npos) << "indented, data first";
    auto payload = open_transfer_file(file, kPassphrase);
    if (x.opens) {
      ASSERT_TRUE(payload) << payload.error().message;
      EXPECT_EQ(*payload, kPayload);
    } else {
      ASSERT_FALSE(payload);
      EXPECT_EQ(payload.error().message, kTransferOpenFailed);
    }
  }
}

// Opening must answer alike whether the form, a parameter, the passphrase or the ciphertext is at
// fault, so each case compares both the message and the error code.
TEST(TransferFile, EveryDefectGivesTheOneError) {
  const std::string file = sealed();
  const std::string salt = member_text(file, "salt");
  const std::string nonce = member_text(file, "nonce");
  const std::string data = member_text(file, "data");
  // Without padding, `data.find('=')` would be npos, the "data unpadded" case would equal the
  // intact file, and it would open.
  ASSERT_NE(data.find('='), std::string::npos) << "the payload's length must leave padding";
  auto sealed_bytes = *text::base64_decode(data);
  auto other_salt = *text::base64_decode(salt);
  // One flipped bit keeps the length and the base64 valid, so the envelope still reads and only
  // the tag check can refuse it. The nonce and the data are altered in the same way.
  other_salt[0] ^= 1;
  auto other_nonce = *text::base64_decode(nonce);
  other_nonce[11] ^= 1;
  auto flipped = sealed_bytes;
  flipped[3] ^= 1;
  // The match includes the quotes, so the replacement can be a bare `null` or `1` as well as
  // another string.
  auto with_data = [&](std::string_view replacement) { return replaced(file, fmt::format("\"{}\"", data), replacement); };
  auto quoted_b64 = [](const std::vector<std::uint8_t>& b) { return fmt::format("\"{}\"", text::base64_encode(b)); };

  struct Case {
    const char* what;
    std::string file;
    // Most cases leave this out and differ from the intact file in their text alone.
    std::string passphrase = kPassphrase;
  };
  // Some cases stop in the envelope reader, others only at decryption. Data of 15 bytes is too
  // short for a tag, while the tag alone passes the reader and fails authentication. An iteration
  // count of 600001 is within bounds but changes both the derived key and the header text.
  const std::vector<Case> cases = {
      // Passphrase: bytes as typed.
      {"wrong passphrase", file, "correct horse"},
      {"trailing space", file, kPassphrase + " "},
      {"leading space", file, " " + kPassphrase},
      {"empty passphrase", file, ""},
      // Outer form.
      {"byte-order mark", "\xEF\xBB\xBF" + file},
      {"text after the object", file + "x"},
      {"second object", file + "{}"},
      {"vertical tab around", "\v" + file},
      {"empty text", ""},
      {"array", "[" + file + "]"},
      {"null", "null"},
      {"cut short", file.substr(0, file.size() - 1)},
      // Closed shape.
      {"extra top member", replaced(file, "{\"format\"", "{\"extra\":1,\"format\"")},
      {"extra null member", replaced(file, "{\"format\"", "{\"Data\":null,\"format\"")},
      {"extra kdf member", replaced(file, "\"iterations\"", "\"x\":0,\"iterations\"")},
      {"extra cipher member", replaced(file, "\"nonce\"", "\"tag\":\"\",\"nonce\"")},
      {"repeated top member", replaced(file, "{\"format\"", "{\"format\":\"tarvel-transfer\",\"format\"")},
      {"repeated kdf member", replaced(file, "\"iterations\":600000", "\"iterations\":600000,\"iterations\":600000")},
      {"repeated cipher member", replaced(file, "\"nonce\"", "\"name\":\"aes-256-gcm\",\"nonce\"")},
      {"format missing", replaced(file, "\"format\":\"tarvel-transfer\",", "")},
      {"version missing", replaced(file, "\"version\":1,", "")},
      {"kdf missing", replaced(file, "\"kdf\":{", "\"kdx\":{")},
      {"data missing", replaced(file, ",\"data\":\"" + data + "\"", "")},
      {"data null", with_data("null")},
      {"data number", with_data("1")},
      {"kdf not an object", replaced(replaced(file, "\"kdf\":{", "\"kdf\":["), "},\"cipher\"", "],\"cipher\"")},
      // Fixed values.
      {"format case", replaced(file, "tarvel-transfer", "Tarvel-transfer")},
      {"version 2", replaced(file, "\"version\":1", "\"version\":2")},
      {"version as float", replaced(file, "\"version\":1", "\"version\":1.0")},
      {"version with exponent", replaced(file, "\"version\":1", "\"version\":1e0")},
      {"version as text", replaced(file, "\"version\":1", "\"version\":\"1\"")},
      {"version past 32 bits", replaced(file, "\"version\":1", "\"version\":4294967297")},
      {"kdf name", replaced(file, "pbkdf2-sha256", "pbkdf2-sha512")},
      {"cipher name", replaced(file, "aes-256-gcm", "AES-256-GCM")},
      // Iterations.
      {"iterations 599999", replaced(file, "600000", "599999")},
      {"iterations 2000001", replaced(file, "600000", "2000001")},
      {"iterations negative", replaced(file, "600000", "-600000")},
      {"iterations as float", replaced(file, "600000", "600000.0")},
      {"iterations with exponent", replaced(file, "600000", "6e5")},
      {"iterations as text", replaced(file, "600000", "\"600000\"")},
      {"iterations changed in bounds", replaced(file, "600000", "600001")},
      // Salt and nonce.
      {"salt changed", replaced(file, salt, text::base64_encode(other_salt))},
      {"salt 15 bytes", replaced(file, "\"" + salt + "\"", quoted_b64(std::vector<std::uint8_t>(15, 7)))},
      {"salt 17 bytes", replaced(file, "\"" + salt + "\"", quoted_b64(std::vector<std::uint8_t>(17, 7)))},
      {"salt unpadded", replaced(file, salt, salt.substr(0, 22))},
      {"salt with a line break", replaced(file, salt, salt.substr(0, 12) + "\\n" + salt.substr(12))},
      {"salt with stray bits", replaced(file, salt, salt.substr(0, 21) + (salt[21] == 'A' ? "B" : "A") + "==")},
      {"nonce changed", replaced(file, nonce, text::base64_encode(other_nonce))},
      {"nonce 11 bytes", replaced(file, "\"" + nonce + "\"", quoted_b64(std::vector<std::uint8_t>(11, 7)))},
      {"nonce 13 bytes", replaced(file, "\"" + nonce + "\"", quoted_b64(std::vector<std::uint8_t>(13, 7)))},
      // Data.
      {"data changed", with_data(quoted_b64(flipped))},
      {"data of 15 bytes", with_data(quoted_b64(std::vector<std::uint8_t>(sealed_bytes.end() - 15, sealed_bytes.end())))},
      {"data of the tag alone", with_data(quoted_b64(std::vector<std::uint8_t>(sealed_bytes.end() - 16, sealed_bytes.end())))},
      {"data empty", with_data("\"\"")},
      {"data with white space", with_data(fmt::format("\"{} {}\"", data.substr(0, 8), data.substr(8)))},
      {"data unpadded", with_data(fmt::format("\"{}\"", data.substr(0, data.find('='))))},
  };
  for (const Case& c : cases) {
    auto payload = open_transfer_file(c.file, c.passphrase);
    ASSERT_FALSE(payload) << c.what;
    EXPECT_EQ(payload.error().message, kTransferOpenFailed) << c.what;
    EXPECT_EQ(error_code(payload.error()), "action_refused") << c.what;
  }
  // The untouched file still opens: the cases fail for their own defect.
  EXPECT_TRUE(open_transfer_file(file, kPassphrase));
}

TEST(TransferFile, SizeLimitIsSixtyFourMebibytes) {
  // Exercises the limit with white space only, so the sealed content stays the same and the size
  // alone decides. The padding inside the object also shows that the rebuilt header ignores the
  // layout it was read from.
  const std::string file = sealed();
  // White space before, inside and after the object; exactly the limit opens.
  std::string padded = " \t\r\n" + replaced(file, "{\"format\"", "{\n\t\"format\"");
  // Fills up to the limit exactly; the next line swaps the last three blanks for other white space
  // without changing the size.
  padded.append(kTransferFileMaxBytes - padded.size(), ' ');
  padded.replace(padded.size() - 3, 3, "\r\n\t");
  ASSERT_EQ(padded.size(), kTransferFileMaxBytes);
  auto payload = open_transfer_file(padded, kPassphrase);
  ASSERT_TRUE(payload) << payload.error().message;
  EXPECT_EQ(*payload, kPayload);

  // A single further blank would still be valid JSON, so this refusal comes from the size check.
  padded.push_back(' ');
  auto refused = open_transfer_file(padded, kPassphrase);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kTransferOpenFailed);
}

TEST(TransferFile, SealRefusesATextOverTheLimit) {
  // The file is the header, the data text and 10 more characters; find the largest
  // payload whose file fits.
  std::size_t header = transfer_header_text(TransferEnvelope{}).size();
  // The 10 characters are `,"data":""`, as the closing brace is already in the header. From
  // 67108864 less 194, rounding down to whole groups of 4 gives 67108668.
  std::size_t data_chars = (kTransferFileMaxBytes - header - 10) / 4 * 4;
  // Each group carries 3 bytes and the tag takes 16 of them: 50331501 less 16 leaves a payload of
  // 50331485.
  std::size_t largest = data_chars / 4 * 3 - 16;
  std::string payload(largest, 'p');
  auto file = seal_transfer_file(payload, "pw");
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_LE(file->size(), kTransferFileMaxBytes);
  // The file is 2 characters under the limit, less than one base64 group, so no larger payload can
  // fit.
  EXPECT_GT(file->size() + 4, kTransferFileMaxBytes);
  // One more byte opens a new group of 4 characters and takes the file to 67108866, 2 over the
  // limit.
  payload.push_back('p');
  auto refused = seal_transfer_file(payload, "pw");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kTransferTooLarge);
  EXPECT_EQ(error_code(refused.error()), "action_refused");
}

TEST(TransferFile, RandomSourceFailureIsReported) {
  int calls = 0;
  // 0 makes the salt request fail, 1 the nonce request.
  for (int fail_at : {0, 1}) {
    calls = 0;
    auto file = seal_transfer_file(kPayload, kPassphrase, [&](std::span<std::uint8_t> out) {
      std::fill(out.begin(), out.end(), std::uint8_t{1});
      // The count is compared before it is raised, so only the call numbered `fail_at` reports
      // failure. The buffer is filled either way, which shows that the return value decides and
      // not the contents.
      return calls++ != fail_at;
    });
    ASSERT_FALSE(file) << fail_at;
    EXPECT_EQ(file.error().message, kTransferRandomFailed);
    EXPECT_EQ(error_code(file.error()), "action_refused");
  }
  // Salt first, then nonce.
  std::vector<std::size_t> sizes;
  auto file = seal_transfer_file(kPayload, kPassphrase, [&](std::span<std::uint8_t> out) {
    sizes.push_back(out.size());
    // Fills each buffer with the number of its call, so the salt is all 1 and the nonce all 2.
    // Reading them back from the file shows which request supplied which value.
    std::fill(out.begin(), out.end(), static_cast<std::uint8_t>(sizes.size()));
    return true;
  });
  ASSERT_TRUE(file);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16, 12}));
  EXPECT_EQ(member_text(*file, "salt"), text::base64_encode(std::vector<std::uint8_t>(16, 1)));
  EXPECT_EQ(member_text(*file, "nonce"), text::base64_encode(std::vector<std::uint8_t>(12, 2)));
}

}  // namespace
}  // namespace tarvel::settings
