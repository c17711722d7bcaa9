// The one reading of an HTTP reply header: where it ends, its lines, its status line and its
// fields. The transports, the proxy's CONNECT reply, the reader of a 407's challenges and the
// header the log shows all read a header here, so that what the log shows of a reply is what
// the program went by.
//
// A line ends at LF, and a CR right before that LF belongs to the line end (RFC 9112, 2.2:
// CRLF, or a lone LF, which real servers and proxies send). Any other CR, a bare one, is read
// as a space: RFC 9112 lets a recipient either refuse the element or do that, and reading it
// as a line end, the third way some readers take, is what lets one reader see a header line
// another does not. As a space it stays inside the line it came in, which is then read, and
// shown, as one line. The header ends at its first empty line.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "secret.h"

namespace update::http_header {

// Where the header at the start of `text` ends: just past its empty line; npos while it has
// not come. `from`: how much of `text` an earlier call searched without finding the end (the
// search goes on from there, as a reply arrives piece by piece).
std::size_t End(std::string_view text, std::size_t from = 0);

// The header at the start of `reply`, up to and including its empty line; all of `reply` when
// it holds none.
std::string_view Cut(std::string_view reply);

// The status code of an HTTP/1.0 or HTTP/1.1 status line: "HTTP/1.0" or "HTTP/1.1", one space,
// three digits, then a space or the line's end. -1 for any other line, another version too.
int StatusCode(std::string_view status_line);

// A reply header as read (Cut of the reply given). Its status line, and its fields: a line
// "name: value" whose name is a token right before the colon (white space there makes the line
// no field, RFC 9112, 5.1), the value without the white space around it. A line that starts
// with white space continues the field before it (obsolete line folding), joined with a space
// as RFC 9112, 5.2 asks of a client; after the status line or a line that is no field it
// belongs to nothing. Any other line is no field. A value may hold whatever the proxy echoed
// of the request, the credential too, so the text is kept as a Secret.
class Header {
 public:
  explicit Header(std::string_view reply);

  Header(const Header&) = delete;
  Header& operator=(const Header&) = delete;

  // The first line, its line end taken off and any bare CR read as a space.
  std::string_view StatusLine() const&;
  std::string_view StatusLine() const&& = delete;
  // StatusCode of the status line.
  int Status() const;
  // Whether the status line is of HTTP/1.0 (whose connections close unless kept).
  bool OneZero() const;

  struct Field {
    std::string_view name;
    std::string_view value;
  };
  // Every field, in the reply's order. The views of these and of the values below live as long
  // as this Header, so none is had of a temporary one.
  std::vector<Field> Fields() const&;
  std::vector<Field> Fields() const&& = delete;
  // The value of the first field named `name` (in any letter case); none when there is none.
  std::optional<std::string_view> First(std::string_view name) const&;
  std::optional<std::string_view> First(std::string_view name) const&& = delete;
  // The values of every field named `name`, in order.
  std::vector<std::string_view> All(std::string_view name) const&;
  std::vector<std::string_view> All(std::string_view name) const&& = delete;

 private:
  struct Span {
    std::size_t at = 0;
    std::size_t size = 0;
  };
  struct FieldSpan {
    Span name;
    Span value;
  };
  std::string_view View(Span span) const;

  Secret text_;
  Span status_;
  std::vector<FieldSpan> fields_;
};

}  // namespace update::http_header
