#include "proxy/lookup.h"

#include <memory>
#include <string>
#include <system_error>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>

#include "vlkc_log.h"

namespace update::proxy {

namespace {

// A lookup as its own thread sees it (bounded_call.h): the name, and what the resolver answered.
struct Lookup {
  std::string host;
  std::string port;
  asio::ip::resolver_base::flags flags;
  Addresses results;
  std::error_code error;
};

// The system's resolver asked on the lookup's thread, with an I/O context of its own: a
// resolution that is given up leaves nothing pending in the caller's.
void Ask(Lookup& lookup) {
  asio::io_context own;
  asio::ip::tcp::resolver resolver(own);
  lookup.results = resolver.resolve(lookup.host, lookup.port, lookup.flags, lookup.error);
}

}  // namespace

Addresses LookUp(const char* role, const std::string& host, const std::string& port,
                 asio::ip::resolver_base::flags flags, Deadline deadline, std::error_code& error,
                 const char* file, const char* function, int line) {
  error.clear();
  auto lookup = std::make_shared<Lookup>();
  lookup->host = host;
  lookup->port = port;
  lookup->flags = flags;
  // A host written as an address (a proxy configured by its address) is converted as well: the
  // resolver never asks a name server for it, and an attempt whose time is up still tries it.
  std::error_code not_an_address;
  asio::ip::make_address(host, not_an_address);
  if (!not_an_address) lookup->flags |= asio::ip::resolver_base::numeric_host;
  if ((lookup->flags & asio::ip::resolver_base::numeric_host) != 0) {
    // A conversion, which never waits.
    Ask(*lookup);
    error = lookup->error;
  } else {
    switch (CallBefore(deadline, lookup, &Ask, error)) {
      case CallEnd::kDone:
        if (!error) error = lookup->error;
        break;
      case CallEnd::kGivenUp:
      case CallEnd::kNotStarted:
        if (error) break;
        vlkc_write_logv("", VLKC_LOG_ERROR, file, function, line,
                        "Failed to resolve %s host: the name lookup of %s got no answer within "
                        "the attempt's time",
                        role, host.c_str());
        error = asio::error::timed_out;
        return Addresses();
    }
  }
  if (!error && lookup->results.empty()) error = asio::error::host_not_found;
  if (error) {
    vlkc_write_logv("", VLKC_LOG_ERROR, file, function, line, "Failed to resolve %s host: %s", role,
                    error.message().c_str());
    return Addresses();
  }
  return lookup->results;
}

}  // namespace update::proxy
