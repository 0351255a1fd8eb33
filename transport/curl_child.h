// What the two users of the system curl program share (the provider transport and model
// discovery): the quoting of curl config values and writes to a child's pipe that report
// a vanished reader as an error instead of a SIGPIPE. Internal to transport/.
// Thread-safe: pure functions and per-call descriptors.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "common/text.h"

namespace qv {

// One value of a curl config line: backslashes doubled, double quotes escaped, wrapped in
// double quotes. A value holding CR or LF would end the line early and let the rest be read
// as further directives, so it fails with `line_break_message`.
Result<std::string> quote_curl_config_value(std::string_view value,
                                            std::string_view line_break_message);

// A curl config text, one directive a line, each ended by a line feed.
class CurlConfigText {
 public:
  explicit CurlConfigText(std::string_view line_break_message)
      : line_break_message_(line_break_message) {}
  // `directive = "value"`, the value quoted as above.
  Status add(std::string_view directive, std::string_view value);
  // A line written as given (fixed directives only).
  void add_line(std::string_view line);
  const std::string& text() const { return text_; }

 private:
  std::string line_break_message_;
  std::string text_;
};


// ASCII letters lowered, everything else kept.
std::string ascii_lower(std::string_view text);

// Writes all of `data` to a pipe. Answers 0, or the errno of the failed write (EPIPE when
// the reader is gone; the signal that write raises is swallowed for this thread only).
int write_pipe_fully(int fd, std::string_view data);

}  // namespace qv
