# The installed library as a consumer finds it (pkg-config, find_package). Not in the
# sanitizer builds: an instrumented library needs its runtimes in every consumer.
if(NOT DERED_SANITIZE AND NOT DERED_TSAN)
  add_test(NAME install_consumers
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/install_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
                   ${CMAKE_CURRENT_BINARY_DIR}/install_test)
  set_tests_properties(install_consumers PROPERTIES LABELS "install" TIMEOUT 300)
endif()

# The Debian packages, unpacked into a scratch root and used by a consumer.
if(NOT DERED_SANITIZE AND NOT DERED_TSAN)
  add_test(NAME install_packages
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/package_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
                   ${CMAKE_CURRENT_BINARY_DIR}/package_test ${CMAKE_CPACK_COMMAND})
  set_tests_properties(install_packages PROPERTIES LABELS "install" TIMEOUT 600)
endif()
