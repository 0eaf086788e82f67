#pragma once

#include <string>
#include <string_view>

namespace quillora::error {

// "[quillora:{scope}] {message}\n", scope and message unchanged (no escaping, no redaction; line
// breaks inside the message stay as they are). The form of the page's own lines.
std::string format_diagnostic_line(std::string_view scope, std::string_view message);

// Writes the formatted line to the standard error stream as one write and flushes it, so lines
// from different threads never interleave. Any thread. Write failures are ignored: there is
// nowhere left to report them. The body of the `diagnostic_log` command: the page's text goes out
// as the page wrote it.
void write_diagnostic_log(std::string scope, std::string message);

// The same line for a text the program composes itself (a failure, a state it reports, a URL it
// refused): the message passes through `redact_sensitive_text` first, so that a secret quoted by
// whatever the program reports (an exception's text, a service's message) never reaches the log.
std::string format_program_line(std::string_view scope, std::string_view message);
void write_program_log(std::string scope, std::string message);

}  // namespace quillora::error
