# Default distribution servers of the update network, by region and transport. A client whose
# configuration names no custom server (or allows fail-over to the update network) asks these.
vlk_setting(VLK_SERVER_GLOBAL_TLS kServerGlobalTls "zrvtls.velkarin.net"
  "Global distribution server for TLS (port 443)")
vlk_setting(VLK_SERVER_GLOBAL_PLAIN kServerGlobalPlain "zrv.velkarin.net"
  "Global distribution server for plain HTTP (port 80)")
vlk_setting(VLK_SERVER_US_TLS kServerUsTls "zrvtls-us.velkarin.net"
  "US distribution server for TLS (port 443)")
vlk_setting(VLK_SERVER_US_PLAIN kServerUsPlain "zrv-us.velkarin.net"
  "US distribution server for plain HTTP (port 80)")
vlk_setting(VLK_SERVER_EU_TLS kServerEuTls "zrvtls-eu.velkarin.net"
  "European distribution server for TLS (port 443)")
