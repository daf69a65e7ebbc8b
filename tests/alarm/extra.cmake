# The alarm service's checks on the built library itself.

# A host written in C against the exported header alone, linked with the library.
add_executable(test_alarm_host_c ${CMAKE_CURRENT_LIST_DIR}/test_host_c.c)
set_target_properties(test_alarm_host_c PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_include_directories(test_alarm_host_c PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_options(test_alarm_host_c PRIVATE -Wall -Wextra -pedantic -Werror)
target_link_libraries(test_alarm_host_c PRIVATE DEREDERUD)
add_test(NAME alarm_host_c COMMAND test_alarm_host_c)
set_tests_properties(alarm_host_c PROPERTIES LABELS "unit;library" TIMEOUT 120)

# The python3 ctypes host, and a test of a first load, load the library by its path.
list(APPEND DERED_TESTS_NEEDING_LIBRARY test_alarm_exports_ctypes test_alarm_exports_fresh_library)
if(TARGET test_alarm_exports_ctypes)
  # An instrumented library needs the sanitizer runtimes loaded before python itself.
  set(DERED_CTYPES_PRELOAD "")
  if(DERED_SANITIZE)
    foreach(rt IN ITEMS libasan.so libubsan.so)
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${rt}
                      OUTPUT_VARIABLE rt_path OUTPUT_STRIP_TRAILING_WHITESPACE)
      string(APPEND DERED_CTYPES_PRELOAD "${rt_path} ")
    endforeach()
  endif()
  target_compile_definitions(test_alarm_exports_ctypes PRIVATE
    DERED_CTYPES_HOST="${CMAKE_CURRENT_LIST_DIR}/exports_ctypes_host.py"
    DERED_CTYPES_PRELOAD="${DERED_CTYPES_PRELOAD}")
  if(DERED_TSAN)
    target_compile_definitions(test_alarm_exports_ctypes PRIVATE DERED_CTYPES_UNDER_TSAN=1)
  endif()
endif()
