// The command line read once: what each option gives, what the run is asked for in the order
// asked, and which wrong option is said, in the program's own words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace {

using update::Options;
using update::Request;

// Pairs the result of ReadOptions with the options it filled, so a test can check the error text
// and any fields set even when the read fails.
struct Read {
  bool ok;
  Options options;
};

// Builds the arguments as main would receive them, with "update" as the program name, so {"-v"}
// becomes argc 2 with argv "update", "-v" and a null.
Read ReadLine(std::vector<std::string> args) {
  args.insert(args.begin(), "update");
  std::vector<const char*> argv;
  // The pointers point into the strings held by args, which stay alive until ReadLine returns, so
  // they are valid for the whole ReadOptions call.
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  // Ends argv with a null pointer, the same way main's own argv ends after argv[argc].
  argv.push_back(nullptr);
  Read read;
  // args.size() is taken after the program name is inserted, so argc counts it.
  read.ok = update::ReadOptions(static_cast<int>(args.size()), argv.data(), read.options);
  return read;
}

// Shows the defaults when nothing is given: zero for every number, though --max-time 0 is refused
// when given, so zero here can only mean the option was absent.
TEST(Options, NoneGiven) {
  const Read read = ReadLine({});
  ASSERT_TRUE(read.ok);
  EXPECT_FALSE(read.options.help);
  EXPECT_FALSE(read.options.verbose);
  EXPECT_FALSE(read.options.status);
  EXPECT_EQ(read.options.warning, 0);
  EXPECT_EQ(read.options.critical, 0);
  EXPECT_EQ(read.options.random_delay, 0);
  EXPECT_EQ(read.options.max_time, 0);
  EXPECT_EQ(read.options.metrics_dir, "");
  EXPECT_TRUE(read.options.requests.empty());
  EXPECT_EQ(read.options.error, "");
}

TEST(Options, ValuesTaken) {
  // The bare word "not-an-option" is accepted: ok stays true and it adds no request.
  const Read read = ReadLine({"-v", "--status", "--warning", "300", "--critical=3600",
                              "--random-delay", "86400", "--metrics-dir", "/var/lib/m",
                              "--max-time", "30", "--max-time=86400", "not-an-option"});
  ASSERT_TRUE(read.ok) << read.options.error;
  EXPECT_TRUE(read.options.verbose);
  EXPECT_TRUE(read.options.status);
  EXPECT_EQ(read.options.warning, 300);
  EXPECT_EQ(read.options.critical, 3600);
  EXPECT_EQ(read.options.random_delay, 86400);
  EXPECT_EQ(read.options.metrics_dir, "/var/lib/m");
  EXPECT_EQ(read.options.max_time, 86400);  // the last one given
  EXPECT_TRUE(read.options.requests.empty());
}

// -o, -f and --installed-features add to what the run asks for in the order given, repeats kept.
TEST(Options, RequestsInCommandLineOrder) {
  // Mixes the separate, "=" and attached value forms, and repeats "-f AV", to show that every form
  // adds a request and that repeats are not merged.
  const Read read = ReadLine({"-f", "AV", "-o", "07002000VVEN04100", "--installed-features",
                              "--feature=VULN", "-f", "AV", "--object", "x", "-o00000000QOBI00000"});
  ASSERT_TRUE(read.ok) << read.options.error;
  using Kind = Request::Kind;
  const std::vector<std::pair<Kind, std::string>> expected = {
      {Kind::kFeature, "AV"},      {Kind::kObject, "07002000VVEN04100"},
      {Kind::kInstalledFeatures, ""}, {Kind::kFeature, "VULN"},
      {Kind::kFeature, "AV"},      {Kind::kObject, "x"},
      {Kind::kObject, "00000000QOBI00000"},
  };
  std::vector<std::pair<Kind, std::string>> got;
  // Reduces each request to its kind and name so vector equality checks both, and their order, at
  // once.
  for (const Request& request : read.options.requests) got.emplace_back(request.kind, request.name);
  EXPECT_EQ(got, expected);
}

// The first wrong option is the one said, whatever comes after it.
TEST(Options, WrongOptionsTable) {
  // The expected error is the whole message ReadOptions writes into options.error, compared
  // exactly.
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--bogus=1"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"-vx"}, "unknown option '-x'"},
      {{"-o"}, "-o needs a value"},
      {{"-f"}, "-f needs a value"},
      {{"--object"}, "--object needs a value"},
      {{"--warning"}, "--warning needs a value"},
      {{"--metrics-dir"}, "--metrics-dir needs a value"},
      {{"--help=3"}, "--help takes no value"},
      {{"--verbose=1"}, "--verbose takes no value"},
      {{"--status=yes"}, "--status takes no value"},
      {{"--warning", "abc"}, "--warning needs a number of seconds, not 'abc'"},
      {{"--critical=-5"}, "--critical needs a number of seconds, not '-5'"},
      {{"--random-delay", ""}, "--random-delay needs a number of seconds, not ''"},
      {{"--random-delay", "31622401"}, "--random-delay needs a number of seconds, not '31622401'"},
      {{"--max-time", "abc"}, "Invalid value for --max-time: 'abc' (whole seconds from 1 to 86400)"},
      {{"--max-time", "0"}, "Invalid value for --max-time: '0' (whole seconds from 1 to 86400)"},
      {{"--max-time=86401"},
       "Invalid value for --max-time: '86401' (whole seconds from 1 to 86400)"},
      {{"--bogus", "-x", "--max-time", "0"}, "unknown option '--bogus'"},
      {{"-o", "x", "--warning", "1h", "--bogus"}, "--warning needs a number of seconds, not '1h'"},
  };
  for (const Case& c : cases) {
    const Read read = ReadLine(c.args);
    EXPECT_FALSE(read.ok) << c.args[0];
    EXPECT_EQ(read.options.error, c.error) << c.args[0];
    // None of these cases gives -h, so help must stay false even though parsing stopped early.
    EXPECT_FALSE(read.options.help) << c.args[0];
  }
}

// The help wins over what is wrong after it, not over what is wrong before it.
TEST(Options, HelpBeforeWhatIsWrong) {
  // help and error are checked separately because -h before a wrong option yields both at once.
  struct Case {
    std::vector<std::string> args;
    bool help;
    const char* error;
  } cases[] = {
      {{"-h"}, true, ""},
      {{"-vh"}, true, ""},
      {{"--help", "-v"}, true, ""},
      {{"-h", "--bogus"}, true, "unknown option '--bogus'"},
      {{"-h", "--max-time", "abc"},
       true,
       "Invalid value for --max-time: 'abc' (whole seconds from 1 to 86400)"},
      {{"--bogus", "-h"}, false, "unknown option '--bogus'"},
      {{"--max-time", "abc", "-h", "-h"},
       false,
       "Invalid value for --max-time: 'abc' (whole seconds from 1 to 86400)"},
  };
  for (const Case& c : cases) {
    const Read read = ReadLine(c.args);
    EXPECT_EQ(read.options.help, c.help) << c.args[0];
    EXPECT_EQ(read.options.error, c.error) << c.args[0];
    // ok must be true exactly when no error text is expected; an empty C string starts with its
    // null byte.
    EXPECT_EQ(read.ok, *c.error == '\0') << c.args[0];
  }
}

// Each read starts from the first argument, whatever a read before it left in getopt's state.
TEST(Options, ReadTwice) {
  // This first read fails partway through its arguments, so any parser position it leaves behind
  // would make the next read skip or misread "-o".
  ASSERT_FALSE(ReadLine({"-v", "--bogus"}).ok);
  const Read read = ReadLine({"-o", "x"});
  ASSERT_TRUE(read.ok) << read.options.error;
  ASSERT_EQ(read.options.requests.size(), 1u);
  // Exactly one request named "x" shows the second read started again from its first argument.
  EXPECT_EQ(read.options.requests[0].name, "x");
}

}  // namespace
