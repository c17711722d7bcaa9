# The TLS transport's built-in client credentials and the trust it grants legacy servers.
vlk_setting(VLK_CREDENTIAL_KEY credential_key "3c07d1b8a24e96f0c5d8e17b2a4f6093"
  "AES-128 key (32 hex digits) that enciphers the built-in client certificate, key and pass phrase")
vlk_setting(VLK_LEGACY_ISSUER_FILE legacy_issuer_file "/opt/velkarin/legacy_zrv_ca.pem"
  "PEM file with the legacy distribution-server issuer certificate(s) whose servers may skip chain checks")

include(${CMAKE_CURRENT_LIST_DIR}/../Credentials.cmake)
