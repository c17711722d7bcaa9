/*
 * Reads a CONNECT reply's status through the shared header reader.
 */
#include "proxy/connect_status.h"

#include "http_header.h"

namespace update::proxy::http {

int ConnectStatus(std::string_view reply) { return http_header::Header(reply).Status(); }

}  // namespace update::proxy::http
