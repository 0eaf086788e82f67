/*
 * Gives GoogleTest the fixed redacted form; the secret parameter is unnamed and never read.
 */
#include <ostream>

#include "backend/credentials/secret_string.hpp"

namespace quillora::credentials {

void PrintTo(const secret_string&, std::ostream* os) {
  *os << secret_string::redacted();
}

}  // namespace quillora::credentials
