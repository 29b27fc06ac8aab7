# Install layout and the package files clients find the library by:
#
#   <libdir>/libzindle.so.1                    the library              (component runtime)
#   <libdir>/../libexec/zindle/zindle-report   the report window, where the library looks
#   <bindir>/zindle-log, share/man/man1/       the tools and their pages  (component tools)
#   include/zindle/                            zindle.h (with the inline C helpers) and zindle.hpp
#                                              (C++ allocator, operator new)  (component development)
#   <libdir>/libzindle.so                      the link-time name
#   <libdir>/cmake/Zindle/                     find_package(Zindle) -> Zindle::zindle
#   <libdir>/pkgconfig/zindle.pc               pkg-config zindle
#   share/man/man3/zindle.3.gz                 the C and C++ interface   (component development)
#   share/doc/libzindle1/README.md             the README                (component runtime)
#   <libdir>/zindle/libzindle-preload.so       the preload, in a folder of its own: no program
#                                              links it (component tools)
#   <bindir>/zindle-run                        its launcher, which finds it relative to itself
#
# The components are the Debian packages cmake/ZindleDebian.cmake makes. Included from the
# top-level list after every target exists.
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

# A shared object is mapped, never run: no execute bits.
set(_zindle_library_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(TARGETS zindle EXPORT ZindleTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} PERMISSIONS ${_zindle_library_permissions}
    COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
# Every public header, so that headers added beside zindle.h are installed as well.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zindle DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
if(TARGET zindle-report)
  install(TARGETS zindle-report RUNTIME DESTINATION ${ZINDLE_INSTALL_VIEWERDIR} COMPONENT tools)
endif()
# The preload library and its launcher, where they are built.
if(TARGET zindle-preload)
  install(TARGETS zindle-preload LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/zindle
    PERMISSIONS ${_zindle_library_permissions} COMPONENT tools)
endif()
if(TARGET zindle-run)
  install(TARGETS zindle-run RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
elseif(EXISTS ${PROJECT_SOURCE_DIR}/tools/run/zindle-run)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/run/zindle-run DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT tools)
endif()
# A manual page for every tool that is built, compressed as manual pages are installed.
find_program(ZINDLE_GZIP gzip)
foreach(_zindle_tool zindle-log zindle-report zindle-run)
  set(_page ${PROJECT_SOURCE_DIR}/doc/man/${_zindle_tool}.1)
  if(ZINDLE_GZIP AND EXISTS ${_page} AND
     (TARGET ${_zindle_tool} OR EXISTS ${PROJECT_SOURCE_DIR}/tools/run/${_zindle_tool}))
    set(_packed ${CMAKE_BINARY_DIR}/package/man/${_zindle_tool}.1.gz)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/package/man)
    execute_process(COMMAND ${ZINDLE_GZIP} -9nc ${_page} OUTPUT_FILE ${_packed}
      COMMAND_ERROR_IS_FATAL ANY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_page})
    install(FILES ${_packed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  endif()
endforeach()

# The page of the C and C++ interface, with the headers; the README, with the library that
# every package of the project depends on.
if(ZINDLE_GZIP)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/package/man)
  execute_process(COMMAND ${ZINDLE_GZIP} -9nc ${PROJECT_SOURCE_DIR}/doc/man/zindle.3
    OUTPUT_FILE ${CMAKE_BINARY_DIR}/package/man/zindle.3.gz COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/doc/man/zindle.3)
  install(FILES ${CMAKE_BINARY_DIR}/package/man/zindle.3.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libzindle${PROJECT_VERSION_MAJOR} COMPONENT runtime)

install(EXPORT ZindleTargets NAMESPACE Zindle:: FILE ZindleTargets.cmake
  DESTINATION ${ZINDLE_INSTALL_CMAKEDIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ZindleConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/ZindleConfig.cmake
  INSTALL_DESTINATION ${ZINDLE_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/ZindleConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/ZindleConfig.cmake
  ${CMAKE_BINARY_DIR}/package/ZindleConfigVersion.cmake
  DESTINATION ${ZINDLE_INSTALL_CMAKEDIR} COMPONENT development)

# The .pc file names its prefix relative to its own folder, so an installed tree can be
# moved (or installed with --prefix elsewhere than configured) and still be found.
set(ZINDLE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH ZINDLE_PKGCONFIG_TO_PREFIX /prefix/${ZINDLE_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" ZINDLE_PKGCONFIG_TO_PREFIX "${ZINDLE_PKGCONFIG_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/zindle.pc.in ${CMAKE_BINARY_DIR}/package/zindle.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/zindle.pc DESTINATION ${ZINDLE_PKGCONFIG_DIR}
  COMPONENT development)
