# Stand-ins for the packet-quality library: one with every entry point, one without
# ZELK_GetStat.
set(DERED_ZELK_STUB_DIR ${CMAKE_CURRENT_BINARY_DIR}/zelk_stub)

function(dered_zelk_stub target file_name)
  add_library(${target} SHARED ${CMAKE_CURRENT_LIST_DIR}/zelk/fixtures/zelk_stub.c)
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME "${file_name}" SUFFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${DERED_ZELK_STUB_DIR}
    C_VISIBILITY_PRESET hidden)
  target_compile_definitions(${target} PRIVATE ${ARGN})
endfunction()

dered_zelk_stub(zelk_stub_full "libZELKos.so")
dered_zelk_stub(zelk_stub_nostat "libZELKos-nostat.so" ZELK_STUB_NO_GETSTAT=1)

if(TARGET test_link_zelk_zelk_trans)
  add_dependencies(test_link_zelk_zelk_trans zelk_stub_full zelk_stub_nostat)
  target_compile_definitions(test_link_zelk_zelk_trans PRIVATE DERED_ZELK_STUB_DIR="${DERED_ZELK_STUB_DIR}")
  target_link_libraries(test_link_zelk_zelk_trans PRIVATE ${CMAKE_DL_LIBS})
endif()

# The DTLS link's tests drive in-process OpenSSL clients.
find_package(OpenSSL REQUIRED)
if(TARGET test_link_zelk_server_link_zelk)
  target_link_libraries(test_link_zelk_server_link_zelk PRIVATE OpenSSL::SSL OpenSSL::Crypto)
endif()

# The secure end-to-end program names the one ThreadSanitizer report it leaves out; the
# runtime finds that list only when the program exports it.
if(TARGET test_link_secure_secure_e2e)
  target_link_options(test_link_secure_secure_e2e PRIVATE -rdynamic)
endif()
