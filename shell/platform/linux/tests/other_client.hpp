#pragma once

#include <memory>
#include <string>

// A second X client, as another program on the desktop would be: it holds key grabs of its own.
namespace quillora::shell::gtk::testing_support {

class other_client {
 public:
  // Opens its own connection to $DISPLAY; throws when it cannot.
  other_client();
  ~other_client();
  other_client(const other_client&) = delete;
  other_client& operator=(const other_client&) = delete;

  // Grabs Control+Shift+`key` (a keysym name) on the root window; true when the server took it.
  bool grab_control_shift(const std::string& key);

 private:
  struct connection;
  std::unique_ptr<connection> m_connection;
};

}  // namespace quillora::shell::gtk::testing_support
