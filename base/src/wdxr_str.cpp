// Names of the appliance-transfer protocol's packet types, option codes, acknowledgements and
// context errors.
#include <errno.h>
#include <string.h>

#include "wdxr.h"

namespace {

// One row of a lookup table: a protocol code and its printable name.
struct code_name {
  int code;
  const char* name;
};

// Row 0 is the empty name; the search starts at row 1 and ends at the closing row.
const code_name packet_types[] = {
    {0, ""},
    {1, "RESPONSE"},
    {2, "LOGIN_REQUEST"},
    {3, "LIST_REQUEST"},
    {4, "STORE_REQUEST"},
    {5, "RETREIVE_REQUEST"},
    {6, "REMOVE_REQUEST"},
    {7, "QUAR CONFIG"},
    {8, "DATA"},
    {9, "LIST_BY_PAGE_REQUEST"},
    {10, "RETRIEVE_BY_PAGE_REQUEST"},
    {11, "KEEPALIVE"},
    {12, "TERMINATE"},
    {13, "LIST_REPORT_REQUEST"},
    {14, "RETRIEVE_REPORT_REQUEST"},
    {15, "RETRIEVE_REPORT_CONFIG_REQUEST"},
    {16, "SAVE_REPORT_CONFIG_REQUEST"},
    {17, "DISK_USAGE_REQUEST"},
    {20, "EXECUTE COMMAND"},
    {251, "GET STATUS"},
    {21, "REPORT ENGINE STATUS"},
    {22, "LIST REPORT CONFIG REQUEST"},
    {23, "LOG REQUEST"},
    {24, "STORE LOGS REQUEST"},
    {25, "LIST MAIL SERVER REQUEST"},
    {26, "ARE YOU THERE REQUEST"},
    {27, "STORE PACKAGE REQUEST"},
    {252, "HAINFO"},
    {253, "UNKNOWN"},
};

// Laid out like packet_types, with the empty name first and the catch-all last. Codes need not be
// in order, since the search is linear.
const code_name opt_codes[] = {
    {0, ""},
    {1, "ACK"},
    {2, "MESSAGE"},
    {3, "USERNAME"},
    {4, "PASSWORD"},
    {5, "FILE"},
    {6, "QUAR CONFIG"},
    {7, "DATA"},
    {8, "PAGE"},
    {9, "QUERY"},
    {10, "EMAIL"},
    {11, "STRING QUERY"},
    {12, "DISK USAGE"},
    {13, "IM"},
    {14, "FTP"},
    {15, "HTTP"},
    {42, "IPS"},
    {251, "GET STATUS RESPONSE"},
    {23, "MAIL TEXT BODY"},
    {24, "MAIL HTML BODY"},
    {25, "MAIL ATTACHMENT"},
    {26, "MAIL ATTACHMENT QRY"},
    {27, "MAIL ATTACHMENT INFO"},
    {28, "MAIL HEADER"},
    {29, "HOSTNAME"},
    {30, "VDOM NUM"},
    {33, "DELETE REPORT"},
    {35, "DELETE REPORT CONFIG"},
    {252, "HAINFO"},
    {36, "SAVE DEVICE CONFIG"},
    {37, "DELETE LOG"},
    {50, "MMS"},
    {31, "TIMESTAMP"},
    {32, "TIMEZONE"},
    {254, "UNKNOWN"},
};

// Code 0 gives the first row's name. Any other code is searched among the middle rows, and a code
// found nowhere gives the last row's name. For example, packet code 251 gives "GET STATUS" and
// code 18 gives "UNKNOWN". The last row's own code is never compared.
template <size_t N>
const char* lookup(const code_name (&table)[N], int code) {
  if (code == 0) return table[0].name;
  for (size_t i = 1; i + 1 < N; ++i)
    if (table[i].code == code) return table[i].name;
  return table[N - 1].name;
}

// Indexed directly by ack number, so the row order is the numbering: 0 is "OK" and 20 is "No
// privilege". Inserting a row would shift every later number.
const char* const ack_texts[] = {
    "OK",
    "Internal server error",
    "Invalid packet type",
    "Invalid option",
    "Invalid username",
    "Invalid password",
    "Duplicated file",
    "File not exist",
    "Low disk space",
    "Invalid packet version",
    "Error extracting logs",
    "Report name is used by another device",
    "invalid device id",
    "device blocked",
    "connection ignored",
    "device added as unregistered",
    "Logmara is running at 1:1 pair mode",
    "This Logmara does not support this type of Barrowen",
    "Maximum number of Barrowen/Syslog/Letvane has been reached",
    "can not register this device",
    "No privilege",
};

// Indexed by context error number the same way, so 13 is "SSL connection error". The system-call
// error is answered from errno instead.
const char* const ctx_err_texts[] = {
    "OK",
    "system call error",
    "ctx buffer overflow",
    "invalid option code",
    "invalid ack number",
    "socket write returns 0",
    "socket buffer is full",
    "the peer close the connection",
    "packet length > buffer size",
    "packet length < buffer data_end",
    "timeout",
    "invalid packet version",
    "invalid packet encoding",
    "SSL connection error",
};

}  // namespace

const char* wdxr_get_packet_type_str(int code) { return lookup(packet_types, code); }
const char* wdxr_get_opt_code_str(int code) { return lookup(opt_codes, code); }

// A negative number converted to unsigned arrives huge and gets "Unknown".
const char* wdxr_get_ack_number_str(unsigned number) {
  return number < sizeof ack_texts / sizeof ack_texts[0] ? ack_texts[number] : "Unknown";
}

const char* wdxr_get_ctx_err_str(int number) {
  // errno must still hold the failed call's value when this runs, since any call in between may
  // change it.
  if (number == WDXR_ERR_SYSCALL) return strerror(errno);
  // The negative test comes first, so the unsigned cast only sees values that are not negative.
  if (number < 0 || unsigned(number) >= sizeof ctx_err_texts / sizeof ctx_err_texts[0]) return "unknown error";
  return ctx_err_texts[number];
}
