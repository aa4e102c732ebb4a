/*
 * Finds the web console's files by exact request path in one constant table, treats an empty path
 * like "/", and hands out pointers into that table without copying.
 */
#include "web_assets.h"

namespace jyb_cloud {
namespace web_detail {
extern const WebAsset kAssets[];
extern const size_t kAssetCount;
}  // namespace web_detail

const WebAsset *find_web_asset(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (size_t i = 0; i < web_detail::kAssetCount; ++i) {
    if (path == web_detail::kAssets[i].path) return &web_detail::kAssets[i];
  }
  return nullptr;
}

const WebAsset *web_assets(size_t *count) {
  if (count) *count = web_detail::kAssetCount;
  return web_detail::kAssets;
}

}  // namespace jyb_cloud
