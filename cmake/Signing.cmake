# The root of trust the update program installs (docs/signing.md).
#
# A deployment passes the maker's root, made with update-sign on the maker's own machine:
#   -DVLK_SIGNING_ROOT=root.envelope
# and the build then holds no private key. Without it the first configure makes development keys
# with the openssl command line in <build>/signing (root.key, release.key, response.key: Ed25519,
# PKCS#8 PEM, no pass phrase), and the build signs with update-sign the development root
# <build>/signing/root.envelope (version 1, one key per role, threshold 1, ten years), which any
# test harness of a development build signs against. Either root is installed as
# /opt/velkarin/root.envelope.

include(EncipheredFiles)

set(VLK_SIGNING_ROOT "" CACHE FILEPATH "Root document (envelope form) the update program trusts")

if(VLK_SIGNING_ROOT)
  set(VLK_INSTALLED_ROOT ${VLK_SIGNING_ROOT})
  add_custom_target(signing_root)
else()
  vlk_credential_dir(_sign_dir signing)
  foreach(role root release response)
    if(NOT EXISTS ${_sign_dir}/${role}.key)
      message(STATUS "Generating development ${role} signing key in ${_sign_dir}")
      vlk_openssl(genpkey -algorithm ed25519 -out ${_sign_dir}/${role}.key)
    endif()
  endforeach()
  set(VLK_INSTALLED_ROOT ${_sign_dir}/root.envelope)
  add_custom_command(OUTPUT ${VLK_INSTALLED_ROOT}
    COMMAND update-sign root --version 1 --expires +315360000
            --root ${_sign_dir}/root.key --release ${_sign_dir}/release.key
            --response ${_sign_dir}/response.key --sign ${_sign_dir}/root.key
            --out ${VLK_INSTALLED_ROOT}
    DEPENDS update-sign ${_sign_dir}/root.key ${_sign_dir}/release.key ${_sign_dir}/response.key
    COMMENT "Signing the development root")
  add_custom_target(signing_root ALL DEPENDS ${VLK_INSTALLED_ROOT})
endif()

install(FILES ${VLK_INSTALLED_ROOT} DESTINATION /opt/velkarin RENAME root.envelope
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
