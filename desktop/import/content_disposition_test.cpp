/*
 * Runs tables of header texts through content_disposition_file_name and of quoted texts through
 * email_unquote, comparing each result with an expected string.
 */
#include "desktop/import/content_disposition.h"

#include <gtest/gtest.h>

namespace tarvel::imports {
namespace {

TEST(ContentDispositionFileName, PlainContinuedAndEncodedNames) {
  struct Case {
    const char* header;
    const char* name;
  };
  // In filename*0*=UTF-8''%E8%AE followed by filename*1*=%A2 neither piece is whole UTF-8; the
  // right result needs the bytes joined before decoding. The gbk row expects one replacement
  // character per byte, while the cut-off %E8%AE read as UTF-8 expects a single one for both.
  const Case cases[] = {
      {"attachment; filename=nodes.yaml", "nodes.yaml"},
      {"attachment; filename=\"nodes.yaml\"", "nodes.yaml"},
      {"attachment;FileName = \" a;b.yaml \"", "a;b.yaml"},  // quoted ";" does not split; stripped
      {"attachment; filename=\"a\\\";b\"; x=1", "a\";b"},       // an escaped quote does not open a quote
      {"attachment; filename*=UTF-8''%E8%AE%A2%E9%98%85", "订阅"},
      {"attachment; filename*=UTF-8''%E8%AE%A2; filename=plain", "plain"},
      {"attachment; filename=plain; filename*=UTF-8''x", "plain"},
      {"attachment; filename*1=b; filename*0=a", "ab"},
      {"attachment; filename*1=b; filename*=first; filename*0=a", "firstab"},
      {"attachment; filename*0*=UTF-8''%E8%AE; filename*1*=%A2", "订"},
      {"attachment; filename*=gbk''%B6%A9", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"attachment; filename*=us-ascii''a%41%80", "aA\xef\xbf\xbd"},
      {"attachment; filename*=ISO_8859-1'en'%E9t%C3%A9", "\xc3\xa9t\xc3\x83\xc2\xa9"},
      {"attachment; filename*=utf8''%E8%AE", "\xef\xbf\xbd"},
      {"attachment; filename*=%41%42", "AB"},  // no charset part: us-ascii
      {"attachment; filename*=UTF-8''a\\\\b\\\"c", "a\\b\"c"},
      {"attachment; filename*0=caf\xc3\xa9; filename*1=\xe4\xb8\xad", "caf\xc3\xa9?"},
      {"attachment; filename*99999999999999999999=z; filename*0=y", "zy"},  // too large: no number, first
      {"attachment; FILENAME*=UTF-8''%E4%B8%AD", "中"},
      {"filename=x.yaml", ""},
      {"inline", ""},
      {"", ""},
      {"attachment; name=x; filenames=y", ""},
      {"attachment; filename", ""},
  };
  // The header goes into the failure message, since all rows share one line.
  for (const auto& c : cases) EXPECT_EQ(content_disposition_file_name(c.header), c.name) << c.header;
  // A missing header is treated like an empty one.
  EXPECT_EQ(content_disposition_file_name(std::nullopt), "");
}

TEST(EmailUnquote, QuotesAndAngleBrackets) {
  struct Case {
    const char* text;
    const char* unquoted;
  };
  // The first row holds a\\\"b between quotes: the backslash pair collapses first, which leaves
  // a\\"b, and then \" becomes a quote, giving a\"b.
  const Case cases[] = {
      {"\"a\\\\\\\"b\"", "a\\\"b"}, {"\"\"", ""}, {"\"", "\""}, {"<x>", "x"}, {"<>", ""},
      {"<", "<"}, {"\"a", "\"a"}, {"a\"", "a\""}, {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(email_unquote(c.text), c.unquoted) << c.text;
}

}  // namespace
}  // namespace tarvel::imports
