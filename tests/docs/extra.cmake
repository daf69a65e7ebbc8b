# The host guide's example, cut from docs/host-guide.md at configure time, built
# against the library and run with the device simulator, so that it cannot rot.
set(DERED_GUIDE ${PROJECT_SOURCE_DIR}/docs/host-guide.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${DERED_GUIDE})
file(READ ${DERED_GUIDE} guide)
string(FIND "${guide}" "<!-- host-guide-example -->" at)
if(at LESS 0)
  message(FATAL_ERROR "${DERED_GUIDE}: no <!-- host-guide-example --> marker")
endif()
string(SUBSTRING "${guide}" ${at} -1 guide)
string(FIND "${guide}" "```c\n" begin)
string(SUBSTRING "${guide}" ${begin} -1 guide)
string(SUBSTRING "${guide}" 5 -1 guide)
string(FIND "${guide}" "\n```" end)
if(begin LESS 0 OR end LESS 0)
  message(FATAL_ERROR "${DERED_GUIDE}: no ```c block after the example marker")
endif()
string(SUBSTRING "${guide}" 0 ${end} guide)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/host_guide_example.c.new "${guide}\n")
configure_file(${CMAKE_CURRENT_BINARY_DIR}/host_guide_example.c.new ${CMAKE_CURRENT_BINARY_DIR}/host_guide_example.c
               COPYONLY)

add_executable(host_guide_example ${CMAKE_CURRENT_BINARY_DIR}/host_guide_example.c)
set_target_properties(host_guide_example PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_include_directories(host_guide_example PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_options(host_guide_example PRIVATE -Wall -Wextra -pedantic -Werror)
target_link_libraries(host_guide_example PRIVATE DEREDERUD)
add_test(NAME host_guide_example
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/run_guide_example.py $<TARGET_FILE:host_guide_example>
                 $<TARGET_FILE:device_sim> ${PROJECT_SOURCE_DIR}/tools/fixtures)
set_tests_properties(host_guide_example PROPERTIES LABELS "unit;docs" TIMEOUT 300)
