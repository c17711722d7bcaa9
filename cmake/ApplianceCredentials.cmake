# Built-in TLS credentials of the appliance-transfer client.
#
# A deployment passes its own files (all six together):
#   -DVLK_APPLIANCE_CERT_PEM=client.pem           client certificate (PEM)
#   -DVLK_APPLIANCE_KEY_PEM=client.key            its private key (PEM, pass-phrase protected)
#   -DVLK_APPLIANCE_KEY_PASSPHRASE_FILE=pass.txt  the pass phrase (first line, at most 31 characters)
#   -DVLK_APPLIANCE_CA_PEM=ca.pem                 CA certificates the appliances' certificates chain to
#   -DVLK_APPLIANCE_IPS_CERT_PEM=ips.pem          second certificate (PEM)
#   -DVLK_APPLIANCE_IPS_KEY_PEM=ips.key           its key (PEM)
# Without them the first configure makes a development set with the openssl command line in
# <build>/appliance_credentials (its CA key stays there so tests can issue an appliance
# certificate). Each file is enciphered with AES-128-CBC under VLK_APPLIANCE_CREDENTIAL_KEY and a
# zero IV into <build>/generated/appliance_credentials.inc, which base/src/wdxr_ssl.cpp includes.

set(VLK_APPLIANCE_CERT_PEM "" CACHE FILEPATH "Appliance client certificate (PEM)")
set(VLK_APPLIANCE_KEY_PEM "" CACHE FILEPATH "Appliance client private key (PEM, pass-phrase protected)")
set(VLK_APPLIANCE_KEY_PASSPHRASE_FILE "" CACHE FILEPATH "File whose first line is that key's pass phrase")
set(VLK_APPLIANCE_CA_PEM "" CACHE FILEPATH "CA certificates trusted for appliances (PEM)")
set(VLK_APPLIANCE_IPS_CERT_PEM "" CACHE FILEPATH "Second appliance certificate (PEM)")
set(VLK_APPLIANCE_IPS_KEY_PEM "" CACHE FILEPATH "Key of the second appliance certificate (PEM)")

find_program(VLK_OPENSSL openssl REQUIRED)
set(_acred ${CMAKE_BINARY_DIR}/appliance_credentials)
file(MAKE_DIRECTORY ${_acred})

function(_vlk_appliance_openssl)
  execute_process(COMMAND ${VLK_OPENSSL} ${ARGN} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGV0} failed: ${err}")
  endif()
endfunction()

if(VLK_APPLIANCE_CERT_PEM)
  foreach(v KEY_PEM KEY_PASSPHRASE_FILE CA_PEM IPS_CERT_PEM IPS_KEY_PEM)
    if(NOT VLK_APPLIANCE_${v})
      message(FATAL_ERROR "VLK_APPLIANCE_CERT_PEM needs VLK_APPLIANCE_${v} as well")
    endif()
  endforeach()
  file(STRINGS ${VLK_APPLIANCE_KEY_PASSPHRASE_FILE} _apass LIMIT_COUNT 1)
  file(WRITE ${_acred}/passphrase "${_apass}")
  set(_a_cert ${VLK_APPLIANCE_CERT_PEM})
  set(_a_key ${VLK_APPLIANCE_KEY_PEM})
  set(_a_ca ${VLK_APPLIANCE_CA_PEM})
  set(_a_ips_cert ${VLK_APPLIANCE_IPS_CERT_PEM})
  set(_a_ips_key ${VLK_APPLIANCE_IPS_KEY_PEM})
else()
  set(_a_cert ${_acred}/client.pem)
  set(_a_key ${_acred}/client.key)
  set(_a_ca ${_acred}/ca.pem)
  set(_a_ips_cert ${_acred}/ips.pem)
  set(_a_ips_key ${_acred}/ips.key)
  if(NOT EXISTS ${_a_cert} OR NOT EXISTS ${_a_key} OR NOT EXISTS ${_a_ca} OR NOT EXISTS ${_a_ips_key}
     OR NOT EXISTS ${_acred}/passphrase)
    message(STATUS "Generating development appliance credentials in ${_acred}")
    string(RANDOM LENGTH 24 ALPHABET "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789" _apass)
    file(WRITE ${_acred}/passphrase "${_apass}")
    _vlk_appliance_openssl(req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650
      -subj "/O=Velkarin Development/CN=Velkarin Development Appliance CA"
      -keyout ${_acred}/ca.key -out ${_a_ca})
    _vlk_appliance_openssl(genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes-256-cbc
      -pass file:${_acred}/passphrase -out ${_a_key})
    _vlk_appliance_openssl(req -new -key ${_a_key} -passin file:${_acred}/passphrase
      -subj "/O=Velkarin Development/CN=appliance client" -out ${_acred}/client.csr)
    _vlk_appliance_openssl(x509 -req -in ${_acred}/client.csr -CA ${_a_ca} -CAkey ${_acred}/ca.key
      -CAcreateserial -days 3650 -sha256 -out ${_a_cert})
    _vlk_appliance_openssl(req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
      -days 3650 -subj "/O=Velkarin Development/CN=appliance ips" -keyout ${_a_ips_key} -out ${_a_ips_cert})
  endif()
endif()

string(LENGTH "${VLK_APPLIANCE_CREDENTIAL_KEY}" _akeylen)
if(NOT _akeylen EQUAL 32 OR NOT VLK_APPLIANCE_CREDENTIAL_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "VLK_APPLIANCE_CREDENTIAL_KEY must be 32 hexadecimal digits")
endif()

function(_vlk_appliance_encipher in name out_var)
  set(enc ${_acred}/${name}.enc)
  _vlk_appliance_openssl(enc -aes-128-cbc -K ${VLK_APPLIANCE_CREDENTIAL_KEY}
    -iv 00000000000000000000000000000000 -in ${in} -out ${enc})
  file(READ ${enc} hex HEX)
  file(REMOVE ${enc})
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
  set(${out_var} "${bytes}" PARENT_SCOPE)
endfunction()

_vlk_appliance_encipher(${_a_cert} crt _b_crt)
_vlk_appliance_encipher(${_a_key} key _b_key)
_vlk_appliance_encipher(${_acred}/passphrase pwd _b_pwd)
_vlk_appliance_encipher(${_a_ca} ca _b_ca)
_vlk_appliance_encipher(${_a_ips_cert} ipscrt _b_ips_crt)
_vlk_appliance_encipher(${_a_ips_key} ipskey _b_ips_key)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${_a_cert} ${_a_key} ${_a_ca} ${_a_ips_cert} ${_a_ips_key} ${_acred}/passphrase)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/appliance_credentials.inc CONTENT
"// Generated by cmake/ApplianceCredentials.cmake: appliance TLS credentials, enciphered; do not edit.
const unsigned char server_crt_enc[] = {
    @_b_crt@};
const unsigned char server_key_enc[] = {
    @_b_key@};
const unsigned char pwd_server_key[] = {
    @_b_pwd@};
const unsigned char cacert_enc[] = {
    @_b_ca@};
const unsigned char server_ips_crt_enc[] = {
    @_b_ips_crt@};
const unsigned char server_ips_key_enc[] = {
    @_b_ips_key@};
" @ONLY)
