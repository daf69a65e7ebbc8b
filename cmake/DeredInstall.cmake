# Install rules: the shared library (soname libDEREDERUD.so.<major>), the exported
# headers, a pkg-config file, a CMake package with an imported target and the
# tools; and their Debian packages (cpack -G DEB, or the target `packages`):
#   libdererud1        the library with its soname link
#   libdererud-dev     headers, the unversioned link, the .pc file, the CMake package
#   dererud-tools      example_host, device_sim, impair_relay
#   *-dbgsym           the debug symbols of each, under /usr/lib/debug/.build-id
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(DEREDERUD PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
target_include_directories(DEREDERUD INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                               $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS DEREDERUD EXPORT DEREDERUDTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
        FILES_MATCHING PATTERN "*.h")

# The pkg-config file finds its prefix from where it lies, so the installed tree
# can be moved (or installed with --prefix) without editing it. The libraries the
# shared library needs are named for static links (pkg-config --static).
file(RELATIVE_PATH DERED_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" DERED_PC_TO_PREFIX "${DERED_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/DEREDERUD.pc.in ${PROJECT_BINARY_DIR}/DEREDERUD.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/DEREDERUD.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

set(DERED_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/DEREDERUD)
install(EXPORT DEREDERUDTargets NAMESPACE DEREDERUD:: DESTINATION ${DERED_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/DEREDERUDConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/DEREDERUDConfig.cmake INSTALL_DESTINATION ${DERED_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/DEREDERUDConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/DEREDERUDConfig.cmake ${PROJECT_BINARY_DIR}/DEREDERUDConfigVersion.cmake
        DESTINATION ${DERED_CMAKE_DIR} COMPONENT dev)

install(TARGETS example_host device_sim impair_relay_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dererud)
set(CPACK_PACKAGE_VENDOR "DEREDERUD developers")
# The maintainer named in the packages; .invalid never reaches anyone by mistake.
set(DERED_DEB_MAINTAINER "DEREDERUD developers <dererud@dererud.invalid>" CACHE STRING "Maintainer of the .deb packages")
set(CPACK_PACKAGE_CONTACT "${DERED_DEB_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# Depends from the shared libraries each package's programs and libraries need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools need the library of this build, which no installed package provides yet.
get_target_property(DERED_LIB_DIR DEREDERUD LIBRARY_OUTPUT_DIRECTORY)
if(NOT DERED_LIB_DIR)
  get_target_property(DERED_LIB_DIR DEREDERUD BINARY_DIR)
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${DERED_LIB_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Debug symbols apart: the packaged files are stripped.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_DEV_DEBUGINFO_PACKAGE OFF)
set(DERED_DEB_VERSION "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "alarm-receiving server library\nDevices connect over MQTT; their payloads are decrypted, alarm payloads\nparsed and handed to the host application through a callback, and the\ndevice answered.")
# Loaded at run time, so not found by the shared-library scan.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libssl3, zlib1g")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# ldconfig runs by trigger when the library comes or goes.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)

set(CPACK_COMPONENT_DEV_DESCRIPTION
    "alarm-receiving server library (development files)\nThe C header of the host interface, the exported core classes, the pkg-config\nfile and the CMake package of libDEREDERUD.")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libdererud1 (= ${DERED_DEB_VERSION}), libminizip-dev, libtinyxml-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)

set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "alarm-receiving server library (tools)\nexample_host, a host application that prints every alarm; device_sim,\nMQTT devices for this server or any broker; impair_relay, a UDP relay\nwith impairments.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libdererud1 (= ${DERED_DEB_VERSION})")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)

# Each package carries its copyright file and changelog, as Debian's policy asks.
set(DERED_DEB_PACKAGES runtime libdererud1 dev libdererud-dev tools dererud-tools)
string(TIMESTAMP DERED_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(i 0)
list(LENGTH DERED_DEB_PACKAGES n)
while(i LESS n)
  list(GET DERED_DEB_PACKAGES ${i} comp)
  math(EXPR j "${i} + 1")
  list(GET DERED_DEB_PACKAGES ${j} pkg)
  set(DERED_DEB_PACKAGE ${pkg})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/${pkg}/changelog @ONLY)
  file(ARCHIVE_CREATE OUTPUT ${PROJECT_BINARY_DIR}/debian/${pkg}/changelog.Debian.gz FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9
       PATHS ${PROJECT_BINARY_DIR}/debian/${pkg}/changelog)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/${pkg}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg} COMPONENT ${comp})
  string(TOUPPER ${comp} COMP)
  set(CPACK_DEBIAN_${COMP}_PACKAGE_NAME ${pkg})
  math(EXPR i "${i} + 2")
endwhile()

include(CPack)

# Builds what the packages hold and packs them into build/packages.
add_custom_target(packages
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB -B ${PROJECT_BINARY_DIR}/packages --config ${PROJECT_BINARY_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  COMMENT "Debian packages in ${PROJECT_BINARY_DIR}/packages"
  USES_TERMINAL)
add_dependencies(packages DEREDERUD example_host device_sim impair_relay_cli)
