# Install rules: the shared library (soname libDEREDERUD.so.<major>), the exported
# headers, a pkg-config file and a CMake package with an imported target.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(DEREDERUD PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
target_include_directories(DEREDERUD INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                               $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS DEREDERUD EXPORT DEREDERUDTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")

# The pkg-config file finds its prefix from where it lies, so the installed tree
# can be moved (or installed with --prefix) without editing it.
file(RELATIVE_PATH DERED_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" DERED_PC_TO_PREFIX "${DERED_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/DEREDERUD.pc.in ${PROJECT_BINARY_DIR}/DEREDERUD.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/DEREDERUD.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(DERED_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/DEREDERUD)
install(EXPORT DEREDERUDTargets NAMESPACE DEREDERUD:: DESTINATION ${DERED_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/DEREDERUDConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/DEREDERUDConfig.cmake INSTALL_DESTINATION ${DERED_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/DEREDERUDConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/DEREDERUDConfig.cmake ${PROJECT_BINARY_DIR}/DEREDERUDConfigVersion.cmake
        DESTINATION ${DERED_CMAKE_DIR})
