// Test helper: one "start-up" of the program as far as the installation identifier goes. Prints
// the identifier that load_or_create_installation_id returns, using the process's default store.
#include <cstdio>

#include "backend/app_shell/device_identity.hpp"

int main() {
  const auto id = quillora::app_shell::load_or_create_installation_id();
  std::printf("%s\n", id.c_str());
  return 0;
}
