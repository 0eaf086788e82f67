/*
 * Turns the command line into host options and runs the host with them, exiting with 2 for
 * unusable options and with 1 for an exception, reported on stderr.
 */
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "tools/asset_host/asset_host.hpp"

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto options = quillora::asset_host::parse_host_options(args);
    if (!options) {
      std::fprintf(stderr, "usage: quillora_asset_host [--port N] [--dist DIR]\n");
      return 2;
    }
    return quillora::asset_host::run_asset_host(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "asset_host: %s\n", e.what());
    return 1;
  }
}
