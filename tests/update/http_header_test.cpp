// The one reading of a reply header: where it ends, its status line, its fields; and every
// reader of a header in the program (the transports' status, named values and Content-Length,
// the CONNECT reply's status, a 407's challenges, the header the log shows) going by it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http_header.h"
#include "proxy/challenge.h"
#include "proxy/connect_status.h"
#include "proxy/redact.h"
#include "transport/http_reply.h"

namespace {

namespace http_header = update::http_header;

using Fields = std::vector<std::pair<std::string, std::string>>;

struct HeaderCase {
  const char* name;
  std::string header;  // the header, up to and including the empty line that ends it
  std::string after;   // what follows it: a body, or what would have ended it
  bool ends;           // false: `header` holds no end, and neither does the reply
  int status;
  Fields fields;

  std::string Reply() const { return header + after; }
  std::size_t End() const { return ends ? header.size() : std::string::npos; }
};

std::vector<HeaderCase> HeaderCases() {
  return {
      {"CRLF", "HTTP/1.1 200 OK\r\nServer: a\r\nRetry-After: 5\r\n\r\n", "body", true, 200,
       {{"Server", "a"}, {"Retry-After", "5"}}},
      {"LF only", "HTTP/1.0 503 Busy\nRetry-After: 7\n\n", "body", true, 503,
       {{"Retry-After", "7"}}},
      {"LF, then CRLF for the empty line", "HTTP/1.1 429 x\r\nA: 1\n\r\n", "B: 2\r\n\r\n", true,
       429, {{"A", "1"}}},
      {"CRLF, then LF for the empty line", "HTTP/1.1 429 x\r\nA: 1\r\n\n", "B: 2\r\n\r\n", true,
       429, {{"A", "1"}}},
      // A lone CR is a space within its line, wherever it stands.
      {"lone CR between two fields", "HTTP/1.1 503 Busy\r\nServer: x\rRetry-After: 120\r\n\r\n",
       "", true, 503, {{"Server", "x Retry-After: 120"}}},
      {"lone CR in the status line", "HTTP/1.1 200 OK\rVia: a\r\n\r\n", "", true, 200, {}},
      {"lone CR before the line end", "HTTP/1.1 200 OK\r\nA: b\r\r\n\r\n", "", true, 200,
       {{"A", "b"}}},
      {"lone CR where an empty line would be", "HTTP/1.1 200 OK\r\n\rA: b\r\n\r\n", "", true, 200,
       {}},
      {"lone CR in a name", "HTTP/1.1 200 OK\r\nA\r: b\r\nC: d\r\n\r\n", "", true, 200,
       {{"C", "d"}}},
      {"CR CR LF is no empty line", "HTTP/1.1 200 OK\r\n\r\r\nA: b\r\n\r\n", "", true, 200,
       {{"A", "b"}}},
      // Obsolete line folding: joined on the field before, with one space.
      {"folded", "HTTP/1.1 407 x\r\nProxy-Authenticate: Basic\r\n realm=\"p\"\r\n\tcharset=x\r\n\r\n",
       "", true, 407, {{"Proxy-Authenticate", "Basic realm=\"p\" charset=x"}}},
      {"folded onto an empty value", "HTTP/1.1 200 OK\r\nA:\r\n   x  \r\n\r\n", "", true, 200,
       {{"A", "x"}}},
      {"a blank continuation adds nothing", "HTTP/1.1 200 OK\r\nA: 1\r\n \t\r\n\r\n", "", true,
       200, {{"A", "1"}}},
      {"folded onto the status line: nothing", "HTTP/1.1 200 OK\r\n  X: 1\r\nA: 2\r\n\r\n", "",
       true, 200, {{"A", "2"}}},
      {"folded onto a line that is no field: nothing",
       "HTTP/1.1 200 OK\r\nno colon\r\n  more\r\nA: 2\r\n\r\n", "", true, 200, {{"A", "2"}}},
      // What is a field.
      {"names and values", "HTTP/1.1 200 OK\r\nLocation:http://h:80/ \r\nx-Y_z.1~!: \t v w\t\r\n\r\n",
       "", true, 200, {{"Location", "http://h:80/"}, {"x-Y_z.1~!", "v w"}}},
      {"white space before the colon", "HTTP/1.1 200 OK\r\nA : 1\r\nB\t: 2\r\n\r\n", "", true,
       200, {}},
      {"no name, or not a token", "HTTP/1.1 200 OK\r\n: 1\r\nA(b): 2\r\nA\"b\": 3\r\n\r\n", "",
       true, 200, {}},
      {"the same name twice", "HTTP/1.1 200 OK\r\nA: 1\r\na: 2\r\n\r\n", "", true, 200,
       {{"A", "1"}, {"a", "2"}}},
      // The end of the header.
      {"an empty first line", "\r\n", "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n", true, -1, {}},
      {"an empty first line, LF", "\n", "HTTP/1.1 200 OK\r\n\r\n", true, -1, {}},
      {"no end yet", "HTTP/1.1 503 x\r\nRetry-After: 1", "", false, 503, {{"Retry-After", "1"}}},
      {"no end yet, a CR waiting", "HTTP/1.1 503 x\r\nRetry-After: 1\r\n\r", "", false, 503,
       {{"Retry-After", "1"}}},
      {"nothing", "", "", false, -1, {}},
      {"no HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "", true, -1, {}},
  };
}

TEST(HttpHeader, ReadsLinesAndFields) {
  for (const HeaderCase& c : HeaderCases()) {
    SCOPED_TRACE(c.name);
    const std::string reply = c.Reply();
    EXPECT_EQ(http_header::End(reply), c.End());
    EXPECT_EQ(http_header::Cut(reply), c.header);
    const http_header::Header header(reply);
    EXPECT_EQ(header.Status(), c.status);
    Fields got;
    for (const auto& field : header.Fields()) got.emplace_back(field.name, field.value);
    EXPECT_EQ(got, c.fields);
  }
}

// As a reply arrives piece by piece, the end is found in whichever piece completes it.
TEST(HttpHeader, EndFoundAcrossEverySplit) {
  for (const HeaderCase& c : HeaderCases()) {
    SCOPED_TRACE(c.name);
    const std::string reply = c.Reply();
    for (std::size_t have = 0; have <= reply.size(); ++have) {
      const std::string_view part = std::string_view(reply).substr(0, have);
      if (http_header::End(part) != std::string::npos) break;
      EXPECT_EQ(http_header::End(reply, have), c.End()) << "searched " << have;
    }
  }
}

TEST(HttpHeader, StatusLines) {
  struct Case {
    std::string line;
    int status;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.0 200 Connection established", 200},
      {"HTTP/1.1 404 Not Found", 404},
      {"HTTP/1.1 503", 503},
      {"HTTP/1.1 201 ", 201},
      {"HTTP/1.1 299 a b c", 299},
      // Other versions.
      {"HTTP/1.2 200 OK", -1},
      {"HTTP/0.9 200 OK", -1},
      {"HTTP/2 200", -1},
      {"HTTP/2.0 200 OK", -1},
      {"http/1.1 200 OK", -1},
      {"ICY 200 OK", -1},
      // Other forms.
      {"HTTP/1.1  200 OK", -1},
      {"HTTP/1.1\t200 OK", -1},
      {" HTTP/1.1 200 OK", -1},
      {"HTTP/1.1 2000 OK", -1},
      {"HTTP/1.1 20 OK", -1},
      {"HTTP/1.1 20", -1},
      {"HTTP/1.1 2x0 OK", -1},
      {"HTTP/1.1 200OK", -1},
      {"HTTP/1.1", -1},
      {"garbage", -1},
      {"", -1},
      {std::string("HTTP/1.1 2\0\0 OK", 15), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    EXPECT_EQ(http_header::StatusCode(c.line), c.status);
    // The same line as the head of a reply, for every reader of a status.
    const std::string reply = c.line + "\r\n\r\n";
    EXPECT_EQ(http_header::Header(reply).Status(), c.status);
    EXPECT_EQ(update::http_reply::StatusCode(reply), c.status);
    EXPECT_EQ(update::proxy::http::ConnectStatus(reply), c.status);
  }
}

// Every reader of a header in the program reads each header of the table alike: the values the
// transports go by are the fields above, and the log shows exactly those of its names, with
// those values.
TEST(HttpHeader, EveryReaderReadsTheSameHeader) {
  const update::proxy::Secrets none("", "");
  for (const HeaderCase& c : HeaderCases()) {
    SCOPED_TRACE(c.name);
    const std::string reply = c.Reply();
    const http_header::Header header(reply);
    const std::string shown = "\n" + update::proxy::ShownHeader(reply, none) + "\n";
    for (const char* name : {"Retry-After", "Server", "Via", "Content-Length"}) {
      const auto value = header.First(name);
      const auto read = update::http_reply::Value(reply, name);
      EXPECT_EQ(read.has_value(), value.has_value()) << name;
      if (value) {
        EXPECT_EQ(*read, *value) << name;
        EXPECT_NE(shown.find("\n" + std::string(name) + ": " + std::string(*value) + "\n"),
                  std::string::npos)
            << name << " in " << shown;
      } else {
        EXPECT_EQ(shown.find("\n" + std::string(name) + ":"), std::string::npos)
            << name << " in " << shown;
      }
    }
    // The status line shown is the one read.
    EXPECT_EQ(shown.substr(1, shown.find('\n', 1) - 1), header.StatusLine());
    std::vector<std::string> schemes;
    for (const auto& challenge : update::proxy::http::Challenges(reply)) {
      schemes.push_back(challenge.scheme);
    }
    std::vector<std::string> offered;
    for (const std::string_view value : header.All("Proxy-Authenticate")) {
      offered.emplace_back(value.substr(0, value.find(' ')));
    }
    EXPECT_EQ(schemes, offered);
  }
}

// The 503 that a lone CR once made two readings of: the program reads no Retry-After of it, and
// the log shows none as a header line; the text stays in the Server line it came in.
TEST(HttpHeader, LoneCRIsReadAndShownAlike) {
  const std::string reply = "HTTP/1.1 503 Busy\r\nServer: x\rRetry-After: 120\r\n\r\n";
  EXPECT_EQ(update::http_reply::StatusCode(reply), 503);
  EXPECT_EQ(update::http_reply::Value(reply, "Retry-After"), std::nullopt);
  EXPECT_EQ(update::http_reply::Value(reply, "Server"), "x Retry-After: 120");
  EXPECT_EQ(update::proxy::ShownHeader(reply, update::proxy::Secrets("", "")),
            "HTTP/1.1 503 Busy\nServer: x Retry-After: 120");
}

}  // namespace
