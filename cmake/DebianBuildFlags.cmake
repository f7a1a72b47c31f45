# Builds as Debian builds its packages: the hardening flags of dpkg-buildflags (stack
# protector, fortified C library calls, read-only relocations with every symbol bound at
# start) and position-independent executables. The build type still chooses optimisation and
# debug information. Left out of Debug builds: fortification needs optimisation.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

find_program(KESTROLA_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT KESTROLA_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "dpkg-buildflags (package dpkg-dev) is needed for Debian's build flags; "
    "configure with -DKESTROLA_DEBIAN_BUILD_FLAGS=OFF to build without them")
endif()

# debian_build_flags(<variable> <kind>): the words of one kind (CFLAGS, LDFLAGS...), without
# optimisation, debug information and path mapping, which belong to the build type.
function(debian_build_flags variable kind)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
      ${KESTROLA_DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE words OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(words UNIX_COMMAND "${words}")
  list(FILTER words EXCLUDE REGEX "^(-O.*|-g.*|-f[a-z]*-prefix-map=.*)$")
  set(${variable} ${words} PARENT_SCOPE)
endfunction()

debian_build_flags(cppflags CPPFLAGS)
debian_build_flags(cflags CFLAGS)
debian_build_flags(cxxflags CXXFLAGS)
debian_build_flags(ldflags LDFLAGS)
set(optimised "$<NOT:$<CONFIG:Debug>>")
foreach(flag IN LISTS cppflags)
  add_compile_options("$<${optimised}:${flag}>")
endforeach()
foreach(flag IN LISTS cflags)
  add_compile_options("$<$<AND:${optimised},$<COMPILE_LANGUAGE:C>>:${flag}>")
endforeach()
foreach(flag IN LISTS cxxflags)
  add_compile_options("$<$<AND:${optimised},$<COMPILE_LANGUAGE:CXX>>:${flag}>")
endforeach()
foreach(flag IN LISTS ldflags)
  add_link_options("$<${optimised}:${flag}>")
endforeach()
