#pragma once

#include <string>
#include <vector>

// The headless shell's record lines that the window tests compare again and again.
namespace quillora::testing {

using call_lines = std::vector<std::string>;

// The controls bar placed compact on the headless shell's 1920 x 1040 work area, then shown.
inline const call_lines k_show_compact{"has_window controls",
                                       "primary_monitor",
                                       "monitor_work_area controls",
                                       "scale_factor controls",
                                       "set_position controls 600 956",
                                       "set_size controls 720 72",
                                       "show controls"};

// "overlay://state" with `json`, to the overlay and then to the controls window.
inline call_lines overlay_state_sent(const std::string& json) {
  return {"emit overlay overlay://state " + json, "emit controls overlay://state " + json};
}

inline call_lines concat(call_lines a, const call_lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace quillora::testing
