#include "common/text/normalize.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "common/log/log.h"

namespace tarvel::text {

std::string nfkc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
  // ICU's own data is linked in; without it no text can be compared safely.
  if (U_FAILURE(status) || normalizer == nullptr) tarvel::fatal("the NFKC normaliser is not available");
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString normal = normalizer->normalize(source, status);
  if (U_FAILURE(status)) tarvel::fatal("NFKC normalisation failed");
  std::string out;
  normal.toUTF8String(out);
  return out;
}

}  // namespace tarvel::text
