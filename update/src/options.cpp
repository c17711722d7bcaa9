#include "options.h"

#include <getopt.h>

#include <cstring>
#include <string>
#include <utility>

namespace update {

namespace {

// The long options without a letter, by the values getopt_long returns for them.
enum LongOption {
  kStatus = 0x100,
  kWarning,
  kCritical,
  kRandomDelay,
  kMetricsDir,
  kMaxTime,
  kInstalledFeatures,
};

constexpr struct option kOptions[] = {
    {"object", required_argument, nullptr, 'o'},
    {"feature", required_argument, nullptr, 'f'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"status", no_argument, nullptr, kStatus},
    {"warning", required_argument, nullptr, kWarning},
    {"critical", required_argument, nullptr, kCritical},
    {"random-delay", required_argument, nullptr, kRandomDelay},
    {"metrics-dir", required_argument, nullptr, kMetricsDir},
    {"max-time", required_argument, nullptr, kMaxTime},
    {"installed-features", no_argument, nullptr, kInstalledFeatures},
    {nullptr, 0, nullptr, 0},
};
// The letters, after a leading ':' so that getopt_long tells a missing value (':') from an
// unknown option ('?').
constexpr char kShortOptions[] = ":o:f:vh";
constexpr const char* kLetters = kShortOptions + 1;

// Whole seconds from the command line: digits only, from `least` to `most`.
bool WholeSeconds(const char* text, std::int64_t least, std::int64_t most, std::int64_t& out) {
  bool ok = *text != '\0';
  std::int64_t value = 0;
  for (const char* c = text; ok && *c != '\0'; ++c) {
    ok = *c >= '0' && *c <= '9';
    if (ok) value = value * 10 + (*c - '0');
    ok = ok && value <= most;
  }
  if (!ok || value < least) return false;
  out = value;
  return true;
}

// A count of seconds from the command line, at most a year. Otherwise `error` says why.
bool ReadSeconds(const char* name, const char* text, std::int64_t& out, std::string& error) {
  if (WholeSeconds(text, 0, 366 * 24 * 3600, out)) return true;
  error = std::string("--") + name + " needs a number of seconds, not '" + text + "'";
  return false;
}

// More than a day for one attempt at one server is a typing error rather than a wish: the run
// holds its lock meanwhile, so no other run could start.
constexpr std::int64_t kMaxTimeLimit = 86400;

// The value of --max-time: whole seconds from 1 to kMaxTimeLimit. Otherwise `error` says why.
bool ReadMaxTime(const char* text, std::int64_t& out, std::string& error) {
  if (WholeSeconds(text, 1, kMaxTimeLimit, out)) return true;
  error = std::string("Invalid value for --max-time: '") + text + "' (whole seconds from 1 to " +
          std::to_string(kMaxTimeLimit) + ")";
  return false;
}

// The option as the command line wrote it, without a value after '='.
std::string Written(const char* arg) {
  const std::string text(arg);
  return text.substr(0, text.find('='));
}

// Why the option that getopt_long refused with `opt` (':' or '?') is wrong.
std::string Refused(int opt, const char* const* argv) {
  if (opt == ':') return Written(argv[optind - 1]) + " needs a value";
  // A short option is named by its letter: it may stand in a group ("-vx").
  if (optopt > 0 && optopt < 0x100 && std::strchr(kLetters, optopt) == nullptr) {
    return std::string("unknown option '-") + static_cast<char>(optopt) + "'";
  }
  if (optopt != 0) return Written(argv[optind - 1]) + " takes no value";
  return "unknown option '" + Written(argv[optind - 1]) + "'";
}

// Takes one option that getopt_long returned as `opt`; what is wrong with it goes to `wrong`.
void Take(int opt, const char* const* argv, Options& options, std::string& wrong) {
  switch (opt) {
    case 'o':
      options.requests.push_back({Request::Kind::kObject, optarg});
      break;
    case 'f':
      options.requests.push_back({Request::Kind::kFeature, optarg});
      break;
    case kInstalledFeatures:
      options.requests.push_back({Request::Kind::kInstalledFeatures, {}});
      break;
    case 'v':
      options.verbose = true;
      break;
    case 'h':
      // The help goes before anything wrong after it, but not before anything wrong before it.
      options.help = options.help || options.error.empty();
      break;
    case kStatus:
      options.status = true;
      break;
    case kWarning:
      (void)ReadSeconds("warning", optarg, options.warning, wrong);
      break;
    case kCritical:
      (void)ReadSeconds("critical", optarg, options.critical, wrong);
      break;
    case kRandomDelay:
      (void)ReadSeconds("random-delay", optarg, options.random_delay, wrong);
      break;
    case kMetricsDir:
      options.metrics_dir = optarg;
      break;
    case kMaxTime:
      (void)ReadMaxTime(optarg, options.max_time, wrong);
      break;
    default:  // ':' or '?'
      wrong = Refused(opt, argv);
      break;
  }
}

}  // namespace

bool ReadOptions(int argc, const char** argv, Options& options) {
  const int saved_opterr = opterr;
  opterr = 0;  // the caller says what is wrong, as the mode asks
  char* const* args = const_cast<char* const*>(argv);
  optind = 0;
  for (;;) {
    const int opt = getopt_long(argc, args, kShortOptions, kOptions, nullptr);
    if (opt == -1) break;
    std::string wrong;
    Take(opt, args, options, wrong);
    // The first thing wrong is the one said.
    if (options.error.empty()) options.error = std::move(wrong);
  }
  optind = 0;
  opterr = saved_opterr;
  return options.error.empty();
}

}  // namespace update
