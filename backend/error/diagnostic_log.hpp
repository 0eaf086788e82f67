#pragma once

#include <string>
#include <string_view>

namespace quillora::error {

// "[quillora:{scope}] {message}\n", scope and message unchanged (no escaping, no redaction:
// callers never pass secrets here; line breaks inside the message stay as they are).
std::string format_diagnostic_line(std::string_view scope, std::string_view message);

// Writes the formatted line to the standard error stream as one write and flushes it, so lines
// from different threads never interleave. Any thread. Write failures are ignored: there is
// nowhere left to report them.
void write_diagnostic_log(std::string scope, std::string message);

}  // namespace quillora::error
