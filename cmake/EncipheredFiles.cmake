# What the built-in credential sets share: the openssl command line, a development set issued by
# its own CA, and the generated file of enciphered byte arrays that the sources include.
include_guard(GLOBAL)

find_program(VLK_OPENSSL openssl REQUIRED)

# vlk_credential_dir(<variable> <name>): <build>/<name>, made if missing, where a set is made and
# kept.
function(vlk_credential_dir var name)
  set(dir ${CMAKE_BINARY_DIR}/${name})
  file(MAKE_DIRECTORY ${dir})
  set(${var} ${dir} PARENT_SCOPE)
endfunction()

# Runs `openssl <args...>`; a failure ends the configure with openssl's own message.
function(vlk_openssl)
  execute_process(COMMAND ${VLK_OPENSSL} ${ARGN}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGV0} failed: ${err}")
  endif()
endfunction()

# vlk_random_passphrase(<file> <length>): writes a new random pass phrase of <length> characters.
function(vlk_random_passphrase file length)
  string(RANDOM LENGTH ${length} ALPHABET "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789"
    pass)
  file(WRITE ${file} "${pass}")
endfunction()

# vlk_dev_issue(<dir> <CA name> <CA pem> <CA key> <name> <pass file> <key> <cert> [<x509 args>...])
#
# A development CA called <CA name> and a certificate for <name> that it issues, with an RSA key
# enciphered under the pass phrase in <pass file>. The request stays in <dir>/client.csr; extra
# arguments go to the signing step.
function(vlk_dev_issue dir ca_name ca_pem ca_key name passfile key cert)
  vlk_openssl(req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650
    -subj "/O=Velkarin Development/CN=${ca_name}" -keyout ${ca_key} -out ${ca_pem})
  vlk_openssl(genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes-256-cbc
    -pass file:${passfile} -out ${key})
  vlk_openssl(req -new -key ${key} -passin file:${passfile}
    -subj "/O=Velkarin Development/CN=${name}" -out ${dir}/client.csr)
  vlk_openssl(x509 -req -in ${dir}/client.csr -CA ${ca_pem} -CAkey ${ca_key}
    -CAcreateserial -days 3650 -sha256 ${ARGN} -out ${cert})
endfunction()

# vlk_enciphered_arrays(<output> <key variable> <work dir> <first line>
#                       <C name> <file> [<C name> <file>...])
#
# Writes <output>: <first line>, then for each pair `const unsigned char <C name>[]` holding
# <file> enciphered with AES-128-CBC under the 32 hex digits of <key variable> and an all-zero IV
# (openssl's output passes through <work dir>). The file is rewritten only when its contents change.
function(vlk_enciphered_arrays output key_var work_dir first_line)
  set(key "${${key_var}}")
  string(LENGTH "${key}" key_len)
  if(NOT key_len EQUAL 32 OR NOT key MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "${key_var} must be 32 hexadecimal digits")
  endif()
  set(content "${first_line}\n")
  set(enc ${work_dir}/enciphered.tmp)
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs c_name file)
    vlk_openssl(enc -aes-128-cbc -K ${key} -iv 00000000000000000000000000000000
      -in ${file} -out ${enc})
    file(READ ${enc} hex HEX)
    file(REMOVE ${enc})
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
    string(APPEND content "const unsigned char ${c_name}[] = {\n    ${bytes}};\n")
  endwhile()
  file(CONFIGURE OUTPUT ${output} CONTENT "${content}" @ONLY)
endfunction()
