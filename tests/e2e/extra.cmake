# End-to-end tests: the library against real device programs. Their sources are
# named e2e_*.cpp (not test_*.cpp) so that they carry the e2e label; the quick
# ones are unit tests too and run under the sanitizers.
set(DERED_E2E_DIR ${CMAKE_CURRENT_LIST_DIR})

function(dered_e2e_test name labels)
  add_executable(${name} ${DERED_E2E_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE dered_test_support GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${DERED_E2E_DIR})
  target_compile_definitions(${name} PRIVATE
    DERED_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tools/fixtures"
    DERED_DEVICE_SIM="$<TARGET_FILE:device_sim>"
    DERED_EXAMPLE_HOST="$<TARGET_FILE:example_host>"
    DERED_E2E_SOURCE_DIR="${DERED_E2E_DIR}")
  add_dependencies(${name} device_sim example_host)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 600
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # The discovery cannot carry a list of labels: a script run after it labels
  # every test it found (ctest includes the files in the order given).
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${script}
    "foreach(t IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\")\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

dered_e2e_test(e2e_formats "e2e;unit")
dered_e2e_test(e2e_clients "e2e;unit")
dered_e2e_test(e2e_net "e2e;unit")
dered_e2e_test(e2e_load "e2e;unit")
dered_e2e_test(e2e_example_host "e2e;unit")
# It runs the example host, which loads the shared library.
list(APPEND DERED_TESTS_NEEDING_LIBRARY e2e_example_host)
