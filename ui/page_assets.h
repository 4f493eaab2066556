// The tuning page's files, built into cvx (see embed_page.cmake).
#pragma once

#include <cstddef>

namespace velcvx::tools::ui {

struct PageAsset {
  const char* path;  // as requested: "/", "/app.js", ...
  const char* type;  // Content-Type
  const unsigned char* data;
  std::size_t size;
};

extern const PageAsset kPageAssets[];
extern const std::size_t kPageAssetCount;

}  // namespace velcvx::tools::ui
