// Whether a module of the suite is installed (its program file exists) and enabled (its
// configuration section says so). Modules are named by a kind of their own numbering.
#pragma once

namespace base {

enum vlkserv_kind {
  VLKSERV_VULNSCAN = 2,
  VLKSERV_ANTIVIRUS = 4,
  VLKSERV_REALTIME = 8,
  VLKSERV_VPN = 16,
  VLKSERV_SSLVPN = 32,
  VLKSERV_IPSECVPN = 64,
  VLKSERV_ZTNA = 256,
};

enum { VLKSERV_STATUS_ENABLED = 1, VLKSERV_STATUS_INSTALLED = 2 };

bool vlkservctl_installed(int kind);
// Bit 1: the program file exists; bit 0: the section was read and its enabled flag is set.
int vlkservctl_status(int kind);

}  // namespace base
