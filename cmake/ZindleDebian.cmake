# Debian packages through CPack (`cpack -G DEB` in the build folder), one per install
# component, named and versioned as Debian names a library's packages:
#
#   libzindle1     the shared library (the number is the SONAME's) and the README
#   zindle-tools   zindle-run and the preload, the report window, zindle-log
#   libzindle-dev  the headers, the link-time name, the CMake package, zindle.pc, zindle(3)
#
# Dependencies on system libraries come from dpkg-shlibdeps; libzindle1 ships a shlibs file
# so that packages built against it depend on it in turn. The file is written here rather
# than by CPack, which would also look for a versioned SONAME in the preload: nothing links
# against libzindle-preload.so (it is loaded by path), so its SONAME is its file name alone.
if(NOT TARGET zindle OR WIN32)
  return()
endif()

set(_zindle_runtime_package libzindle${PROJECT_VERSION_MAJOR})
set(_zindle_packages runtime ${_zindle_runtime_package} tools zindle-tools
  development libzindle-dev)

# Every package carries its copyright and a compressed changelog in /usr/share/doc/<package>.
find_program(ZINDLE_GZIP gzip REQUIRED)
set(_zindle_debian_dir ${CMAKE_BINARY_DIR}/package/debian)
file(MAKE_DIRECTORY ${_zindle_debian_dir})
execute_process(COMMAND ${ZINDLE_GZIP} -9nc ${CMAKE_CURRENT_LIST_DIR}/debian/changelog
  OUTPUT_FILE ${_zindle_debian_dir}/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/debian/changelog)
while(_zindle_packages)
  list(POP_FRONT _zindle_packages _component _package)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${_zindle_debian_dir}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package} COMPONENT ${_component})
  string(TOUPPER ${_component} _component)
  set(CPACK_DEBIAN_${_component}_PACKAGE_NAME ${_package})
endwhile()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zindle)
set(CPACK_PACKAGE_VENDOR "The Zindle developers")
set(CPACK_PACKAGE_CONTACT "The Zindle developers <zindle-devel@lists.zindle.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime tools development)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)

# <upstream version>-<packaging revision>, and the file names Debian's tools give.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
file(WRITE ${_zindle_debian_dir}/shlibs "libzindle ${PROJECT_VERSION_MAJOR} \
${_zindle_runtime_package} (>= ${PROJECT_VERSION}-1)\n")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS zindle-tools)
# The loader cache is refreshed by dpkg's ldconfig trigger. CPack adds maintainer scripts that
# call ldconfig to every package with a shared object below /usr/lib; they are taken out again
# once the packages are made, since a postrm, even one that does nothing, keeps a removed
# package in the "rc" state until it is purged.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers
  ${_zindle_debian_dir}/shlibs)
find_program(ZINDLE_DPKG_DEB dpkg-deb)
if(ZINDLE_DPKG_DEB)
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/DropMaintainerScripts.cmake)
  set(CPACK_ZINDLE_DPKG_DEB ${ZINDLE_DPKG_DEB})
endif()
# The first line of each description is its summary, the project's being left out.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "memory management by context - shared library
Zindle serves the allocations of C and C++ programs from a pool allocator with
guard bytes, a private heap or the C run-time heap, and keeps the bytes and
blocks of every memory context a request names. It can keep a daily log of
every allocation and release and show a memory report.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "memory management by context - launcher, preload and tools
zindle-run starts an unmodified program on the Zindle allocator through the
preload library libzindle-preload.so: damaged blocks and leaks are reported by
module and source line, and the memory report is written when it ends.
zindle-report is the window that shows the memory report. zindle-log reads the
memory logs: allocations per context, blocks never released, damaged blocks,
and a chart of the memory in use over time.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "memory management by context - development files
The headers of the Zindle library (zindle.h for C, zindle.hpp for C++17), its
link-time name, the CMake package (find_package(Zindle)), the pkg-config file
(zindle.pc) and the manual page zindle(3).")

include(CPack)
