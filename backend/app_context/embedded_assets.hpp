#pragma once

#include "backend/app_context/asset_table.hpp"

namespace quillora::app_context {

// The front end the program serves, generated at build time by tools/asset_embedder (see this
// folder's CMakeLists.txt for the dist folder it comes from).
[[nodiscard]] const asset_table& embedded_assets() noexcept;

}  // namespace quillora::app_context
