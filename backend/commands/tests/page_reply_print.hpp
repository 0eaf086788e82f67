#pragma once

#include <ostream>

#include "shell/shell.hpp"

namespace quillora::shell {

// Failure messages show the reply as text, not as bytes.
inline void PrintTo(const page_reply& reply, std::ostream* out) {
  *out << (reply.ok ? "ok " : "error ") << reply.json;
}

}  // namespace quillora::shell
