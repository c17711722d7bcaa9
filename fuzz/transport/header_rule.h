// How a reply header is read, written here apart from the program's reader so that the oracles
// and the peer judge and cut replies by the rule itself, not by the code under test: a line ends
// at LF, a CR right before that LF being part of the line end; any other CR, a bare one, is a
// space within its line; the header ends at its first empty line (a LF, or a CR LF, where a line
// starts). A line "name: value" whose name is a token right before the colon is a field; a line
// that starts with a blank goes on the field before it, joined with a space, and on nothing
// after a line that is no field.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz::header_rule {

// Just past the empty line that ends the header at the start of `text`; npos when none does.
std::size_t End(std::string_view text);

// The lines of the header at the start of `text`, before its empty line (all of `text` when it
// holds none), each without its line end and with every bare CR read as a space.
std::vector<std::string> Lines(std::string_view text);

// The status code of the first line: "HTTP/1.0" or "HTTP/1.1", one space, three digits, then a
// space or the line's end; -1 for any other line.
int Status(std::string_view text);

struct Field {
  std::string name;
  std::string value;  // without the blanks around it
};

// The fields of the header at the start of `text` (its first line is the status or request
// line, no field), in order.
std::vector<Field> Fields(std::string_view text);

// Whether `a` and `b` are the same but for the letter case of ASCII letters.
bool SameNoCase(std::string_view a, std::string_view b);

}  // namespace fuzz::header_rule
