/*
 * Gathers the identity, windows, icon, asset answers and grants of this folder into one
 * description for the shell.
 */
#include "backend/app_context/application_context.hpp"

#include <memory>
#include <string>

#include "backend/app_context/asset_serving.hpp"
#include "backend/app_context/embedded_assets.hpp"
#include "backend/app_context/grants.hpp"
#include "backend/app_context/identity.hpp"

namespace quillora::app_context {

shell::application_description make_application_description() {
  shell::application_description description;
  description.product_name = std::string{k_product_name};
  description.identifier = std::string{k_identifier};
  description.windows = window_descriptions();
  description.default_window_icon = default_window_icon();
  // The assets are held by a shared pointer captured by value, so they live as long as any copy of
  // `serve`, and copying that function does not copy the script hashes.
  auto assets = std::make_shared<const served_assets>(table_assets(embedded_assets()));
  description.serve = [assets](std::string_view path, std::string_view origin) {
    return serve_asset(*assets, path, origin);
  };
  description.is_allowed = [](std::string_view command, std::string_view label) {
    return is_allowed(command, label);
  };
  return description;
}

}  // namespace quillora::app_context
