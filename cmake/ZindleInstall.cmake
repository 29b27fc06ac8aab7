# Install layout and the package files clients find the library by:
#
#   <libdir>/libzindle.so                 the library
#   <libdir>/../libexec/zindle/zindle-report   the report window, where the library looks
#   include/zindle/zindle.h               the public header, with the inline C helpers
#   include/zindle/zindle.hpp             the C++ allocator and operator new (header only)
#   <libdir>/cmake/Zindle/                find_package(Zindle) -> Zindle::zindle
#   <libdir>/pkgconfig/zindle.pc          pkg-config zindle
#   <libdir>/libzindle-preload.so         the preload for unmodified programs (Linux)
#   bin/zindle-run                        its launcher, which finds it as <bindir>/../<libdir>
#
# Included from the top-level list after every target exists.
if(NOT TARGET zindle)
  return()
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZINDLE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Zindle)
# The library finds the viewer relative to its own folder, so the viewer's place follows the
# library's, whatever libdir is.
cmake_path(GET CMAKE_INSTALL_LIBDIR PARENT_PATH _zindle_lib_parent)
cmake_path(APPEND _zindle_lib_parent libexec zindle OUTPUT_VARIABLE ZINDLE_INSTALL_VIEWERDIR)

install(TARGETS zindle EXPORT ZindleTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/zindle/zindle.h
  ${PROJECT_SOURCE_DIR}/include/zindle/zindle.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zindle)
if(TARGET zindle-preload)
  install(TARGETS zindle-preload LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
if(TARGET zindle-run)
  install(TARGETS zindle-run RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET zindle-report)
  install(TARGETS zindle-report RUNTIME DESTINATION ${ZINDLE_INSTALL_VIEWERDIR})
endif()

install(EXPORT ZindleTargets NAMESPACE Zindle:: FILE ZindleTargets.cmake
  DESTINATION ${ZINDLE_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ZindleConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/ZindleConfig.cmake
  INSTALL_DESTINATION ${ZINDLE_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/ZindleConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/ZindleConfig.cmake
  ${CMAKE_BINARY_DIR}/package/ZindleConfigVersion.cmake
  DESTINATION ${ZINDLE_INSTALL_CMAKEDIR})

# The .pc file names its prefix relative to its own folder, so an installed tree can be
# moved (or installed with --prefix elsewhere than configured) and still be found.
set(ZINDLE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH ZINDLE_PKGCONFIG_TO_PREFIX /prefix/${ZINDLE_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" ZINDLE_PKGCONFIG_TO_PREFIX "${ZINDLE_PKGCONFIG_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/zindle.pc.in ${CMAKE_BINARY_DIR}/package/zindle.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/zindle.pc DESTINATION ${ZINDLE_PKGCONFIG_DIR})
