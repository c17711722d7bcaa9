# vlk_pkg_config_target(<prefix> <module>...)
#
# pkg_check_modules(<prefix> REQUIRED IMPORTED_TARGET GLOBAL <module>...), whose target
# PkgConfig::<prefix> carries the same flags on every configure. CMake 3.25's FindPkgConfig moves
# a module's `-isystem DIR` into the target's include directories only on the configure that runs
# pkg-config; the next one builds the target from the cached results, which keep it among the
# compile options. Every target that links it then gets other flags on the second configure and
# recompiles all its objects. The flags pkg-config gave (`<prefix>_CFLAGS`, cached alike on every
# configure) decide both properties here instead.
function(vlk_pkg_config_target prefix)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET GLOBAL ${ARGN})
  set(dirs "")
  set(options "")
  set(next_is_dir FALSE)
  foreach(flag IN LISTS ${prefix}_CFLAGS)
    if(next_is_dir)
      list(APPEND dirs "${flag}")
      set(next_is_dir FALSE)
    elseif(flag STREQUAL "-I" OR flag STREQUAL "-isystem")
      set(next_is_dir TRUE)
    elseif(flag MATCHES "^-(I|isystem)(.+)$")
      list(APPEND dirs "${CMAKE_MATCH_2}")
    else()
      list(APPEND options "${flag}")
    endif()
  endforeach()
  set_target_properties(PkgConfig::${prefix} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${dirs}"
    INTERFACE_COMPILE_OPTIONS "${options}")
endfunction()
