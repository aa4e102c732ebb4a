// The console's files compiled into the program are the files of the source
// tree, byte for byte, under the paths and types the page refers to.
#include "web_assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Compares the embedded assets with the files under JYB_WEB_SOURCE_DIR, which must be readable
// where the tests run, and pins how request paths are looked up. read_source and bytes_of bring
// both sides into strings for comparison. The tests reach an asset by path through find_web_asset,
// or walk the whole array that web_assets returns with its count.
std::string read_source(const std::string &name) {
  std::ifstream in(std::string(JYB_WEB_SOURCE_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string bytes_of(const jyb_cloud::WebAsset *a) {
  return std::string(reinterpret_cast<const char *>(a->data), a->size);
}

TEST(WebAssets, EachFileIsEmbeddedWholeWithItsType) {
  struct Case {
    const char *path, *file, *type_prefix;
  };
  const Case cases[] = {
      {"/index.html", "index.html", "text/html"},
      {"/app.js", "app.js", "text/javascript"},
      {"/style.css", "style.css", "text/css"},
  };
  for (const auto &c : cases) {
    const jyb_cloud::WebAsset *a = jyb_cloud::find_web_asset(c.path);
    ASSERT_NE(a, nullptr) << c.path;
    EXPECT_STREQ(a->path, c.path);
    // rfind from position 0 can match only at the start, so the type may carry a suffix such as a
    // charset.
    EXPECT_EQ(std::string(a->content_type).rfind(c.type_prefix, 0), 0u) << a->content_type;
    const std::string embedded = bytes_of(a), source = read_source(c.file);
    EXPECT_EQ(embedded.size(), source.size()) << c.path;
    // mismatch stops at the end of the shorter range, so the files are equal only if both
    // iterators reach their ends.
    const auto diff = std::mismatch(embedded.begin(), embedded.end(), source.begin(), source.end());
    EXPECT_TRUE(diff.first == embedded.end() && diff.second == source.end())
        << c.path << " differs from its source at byte " << (diff.first - embedded.begin());
  }
}

TEST(WebAssets, RootIsTheIndexPage) {
  // Compares pointers: the root must resolve to the same entry, not to an equal copy.
  EXPECT_EQ(jyb_cloud::find_web_asset("/"), jyb_cloud::find_web_asset("/index.html"));
  EXPECT_EQ(jyb_cloud::find_web_asset(""), jyb_cloud::find_web_asset("/index.html"));
}

TEST(WebAssets, OtherPathsAreNotFound) {
  // The lookup is exact: no case folding, no query stripping, no path clean-up, and the leading
  // slash is required.
  for (const char *p : {"/nope.js", "index.html", "/index.html/", "/../index.html", "/app.js?x=1", "/APP.JS", "/api/devices"}) {
    EXPECT_EQ(jyb_cloud::find_web_asset(p), nullptr) << p;
  }
}

TEST(WebAssets, ListingHoldsEveryAssetOnce) {
  size_t n = 0;
  const jyb_cloud::WebAsset *all = jyb_cloud::web_assets(&n);
  ASSERT_EQ(n, 3u);
  for (size_t i = 0; i < n; ++i) {
    // Getting back this very entry also rules out duplicates, since of two entries with one path
    // only one could be found.
    EXPECT_EQ(jyb_cloud::find_web_asset(all[i].path), &all[i]);
    EXPECT_GT(all[i].size, 0u);
  }
}

// The page must work without the internet: no script, style or font from
// another host.
TEST(WebAssets, PageLoadsNothingFromOutside) {
  size_t n = 0;
  const jyb_cloud::WebAsset *all = jyb_cloud::web_assets(&n);
  for (size_t i = 0; i < n; ++i) {
    const std::string text = bytes_of(&all[i]);
    // A plain substring search, so even a comment or a link text holding one of these fails the
    // test.
    for (const char *bad : {"http://", "https://", "//cdn", "@import"}) {
      EXPECT_EQ(text.find(bad), std::string::npos) << all[i].path << " holds " << bad;
    }
  }
}

}  // namespace
