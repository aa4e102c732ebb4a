// The web console's files (index.html, app.js, style.css), compiled into the
// jyb-cloud binary so that the console needs nothing from outside the program.
#pragma once

#include <cstddef>
#include <string_view>

namespace jyb_cloud {

struct WebAsset {
  const char *path;          // request path, e.g. "/app.js"
  const char *content_type;  // e.g. "text/javascript; charset=utf-8"
  const unsigned char *data;
  size_t size;
};

// The asset served at `path` ("/" is index.html), or nullptr. Query strings
// are not part of the path: pass the path alone.
const WebAsset *find_web_asset(std::string_view path);

// Every asset, for listings and tests; `count` receives their number.
const WebAsset *web_assets(size_t *count);

}  // namespace jyb_cloud
