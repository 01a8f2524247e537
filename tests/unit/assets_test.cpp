/*
 * Checks how a table of embedded pages turns a request path into a page, along with the helpers
 * for MIME types, percent escapes and Brotli data. The fixture compresses each key as its own page
 * body and builds a table over those blobs, so the body that serve() returns tells which key
 * resolve() picked. One parameterised test sends a list of requests to a fixed set of pages. The
 * others cover a table without an index page, the type sent after a fallback, and damaged or
 * oversized Brotli input.
 */
#include "kit/core/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "tests/support/param_name.h"

#include <string>
#include <vector>

namespace kit::core {
namespace {

std::vector<std::uint8_t> compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // Goes in as the capacity of the buffer and comes back as the number of bytes written, which is
  // what the resize below cuts the buffer to.
  std::size_t size = out.size();
  const bool ok = BrotliEncoderCompress(
      BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  EXPECT_TRUE(ok);
  out.resize(size);
  return out;
}

// A table with a few pages; each page's body is its own key, so a test sees which one it got.
class AssetTableTest : public testing::Test {
 protected:
  void add(std::string_view key) {
    keys_.emplace_back(key);
    blobs_.push_back(compress(key));
  }
  // Pairs the two vectors by index, so add() has to push to both. A page added after this call is
  // not in the table already built.
  AssetTable table() const {
    std::vector<Asset> assets;
    for (std::size_t i = 0; i < keys_.size(); ++i) assets.push_back({keys_[i], blobs_[i]});
    return AssetTable(std::move(assets));
  }
  std::vector<std::string> keys_;
  std::vector<std::vector<std::uint8_t>> blobs_;
};

struct LookupCase {
  const char* request;
  const char* key;  // nullptr: not found
};

void PrintTo(const LookupCase& c, std::ostream* os) {
  *os << '"' << c.request << "\" -> " << (c.key != nullptr ? c.key : "not found");
}

class AssetLookup : public AssetTableTest, public testing::WithParamInterface<LookupCase> {};

TEST_P(AssetLookup, ResolvesByTheRules) {
  for (const char* key :
       {"/index.html", "/about.html", "/docs/index.html", "/app.js", "/a b.html", "/raw"}) {
    add(key);
  }
  const auto& c = GetParam();
  // The named table outlives the pointer that resolve() returns, which is read further down.
  const AssetTable assets = table();
  const Asset* found = assets.resolve(c.request);
  ASSERT_NE(found, nullptr) << c.request;
  EXPECT_EQ(found->key, c.key) << c.request;
  const auto served = assets.serve(c.request);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(std::string(served->body.begin(), served->body.end()), c.key);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, AssetLookup,
    testing::Values(LookupCase{"", "/index.html"},             // bare origin
                    LookupCase{"/", "/index.html"},            // root path
                    LookupCase{"/index.html", "/index.html"},  //
                    LookupCase{"/index.html/", "/index.html"},
                    LookupCase{"/about", "/about.html"},       // path + ".html"
                    LookupCase{"/about/", "/about.html"},      // trailing slash dropped
                    LookupCase{"/docs", "/docs/index.html"},   // path + "/index.html"
                    LookupCase{"/docs/", "/docs/index.html"},  //
                    LookupCase{"/app.js", "/app.js"},          // the path itself first
                    LookupCase{"/raw", "/raw"},                //
                    LookupCase{"/a%20b", "/a b.html"},         // escapes decoded
                    LookupCase{"/%69ndex.html", "/index.html"},
                    LookupCase{"/missing", "/index.html"},  // anything else: index.html
                    LookupCase{"/deep/er/path?x=1", "/index.html"},
                    LookupCase{"/%zz", "/index.html"}),
    [](const auto& row) {
      // GoogleTest wants unique test names of letters, digits and underscores, and requests such
      // as "" and "/" hold none of these, so the row's index goes along with the request.
      return qel::test::param_name(row.param.request, row.index);
    });  // malformed escape kept

TEST_F(AssetTableTest, WithoutIndexAnUnknownPathIsNotFound) {
  add("/about.html");
  EXPECT_EQ(table().resolve("/missing"), nullptr);
  EXPECT_EQ(table().serve("/missing").error(), AssetError::not_found);
  // The root path stands for /index.html, so it fails here just as an unknown path does.
  EXPECT_EQ(table().serve("/").error(), AssetError::not_found);
}

// The type follows the key that was found, not the request: "/nothing.js" would be text/javascript
// by its own ending, but the page sent is /index.html.
TEST_F(AssetTableTest, ServesWithTheMimeTypeOfTheFoundKey) {
  add("/index.html");
  add("/app.js");
  const AssetTable assets = table();
  EXPECT_EQ(assets.serve("/").value().mime_type, "text/html");
  EXPECT_EQ(assets.serve("/nothing.js").value().mime_type, "text/html");  // fell back
  EXPECT_EQ(assets.serve("/app.js").value().mime_type, "text/javascript");
}

TEST(MimeType, FromTheLastExtension) {
  EXPECT_EQ(mime_type_for("/index.html"), "text/html");
  EXPECT_EQ(mime_type_for("/INDEX.HTML"), "text/html");
  // Only ".gz" counts here, and an ending without a known type gets the general binary one.
  EXPECT_EQ(mime_type_for("/a.tar.gz"), "application/octet-stream");
  EXPECT_EQ(mime_type_for("/style.css"), "text/css");
  EXPECT_EQ(mime_type_for("/dir.d/noext"), "application/octet-stream");
  EXPECT_EQ(mime_type_for("/icon.svg"), "image/svg+xml");
}

TEST(PercentDecode, DecodesValidEscapesOnly) {
  EXPECT_EQ(percent_decode("a%20b"), "a b");
  EXPECT_EQ(percent_decode("%2F%2f"), "//");
  // An escape needs two hex digits after the percent sign. "100%" has none, "%4" has one and "%g1"
  // starts with a wrong one, so all three stay as written.
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%g1"), "%g1");
  // Escapes are decoded byte by byte: these three together form the UTF-8 encoding of U+20AC.
  EXPECT_EQ(percent_decode("%e2%82%ac"), "\xe2\x82\xac");
}

TEST(Brotli, RoundTripsAndRejectsDamage) {
  std::string text(100000, 'x');
  // Every seventh character becomes a letter, so positions 0, 7, 14, 21 and 28 hold a, h, o, v and
  // c.
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  const auto blob = compress(text);
  // The limit of 1,048,576 bytes is well above the 100,000 of the text, so it plays no part until
  // the last check.
  const auto back = brotli_decompress(blob, 1u << 20);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::string(back->begin(), back->end()), text);

  const std::span<const std::uint8_t> truncated(blob.data(), blob.size() / 2);
  EXPECT_EQ(brotli_decompress(truncated, 1u << 20).error(), AssetError::corrupt);

  // The stream itself is whole here, but input left over after its end counts as damage too.
  std::vector<std::uint8_t> trailing = blob;
  trailing.push_back(0);
  EXPECT_EQ(brotli_decompress(trailing, 1u << 20).error(), AssetError::corrupt);

  const std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(brotli_decompress(garbage, 1u << 20).error(), AssetError::corrupt);

  // An intact blob whose text passes the limit gets an error of its own, which keeps it apart from
  // a corrupt one.
  EXPECT_EQ(brotli_decompress(blob, 1000).error(), AssetError::too_large);
}

}  // namespace
}  // namespace kit::core
