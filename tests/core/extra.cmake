# Fixture libraries of the loader and zlib-binding tests.
#
# The OpenSSL 1.1 fall-back is looked for beside the executable, so the loader
# test and its "libssl.so.1.1" / "libcrypto.so.1.1" stand-ins live in a folder of
# their own, where no other test can pick them up.
set(DERED_LOADER_DIR ${CMAKE_CURRENT_BINARY_DIR}/loader)

function(dered_loader_fixture target file_name)
  add_library(${target} SHARED ${CMAKE_CURRENT_LIST_DIR}/fixtures/loader_fixture.c)
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME "${file_name}" SUFFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${DERED_LOADER_DIR}
    C_VISIBILITY_PRESET hidden)
  target_compile_definitions(${target} PRIVATE FIXTURE_NAME="${file_name}" ${ARGN})
endfunction()

dered_loader_fixture(loader_fixture_ssl11 "libssl.so.1.1")
dered_loader_fixture(loader_fixture_crypto11 "libcrypto.so.1.1")
dered_loader_fixture(loader_fixture_plain "libloaderfixture.so")
dered_loader_fixture(zlib_fixture_1_2_9 "libzfixture-1.2.9.so" FIXTURE_ZLIB_VERSION="1.2.9")
dered_loader_fixture(zlib_fixture_1_10_0 "libzfixture-1.10.0.so" FIXTURE_ZLIB_VERSION="1.10.0")

foreach(t IN ITEMS test_core_loader test_core_zlib)
  if(TARGET ${t})
    set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${DERED_LOADER_DIR})
    add_dependencies(${t} loader_fixture_ssl11 loader_fixture_crypto11 loader_fixture_plain
                     zlib_fixture_1_2_9 zlib_fixture_1_10_0)
    target_compile_definitions(${t} PRIVATE DERED_LOADER_DIR="${DERED_LOADER_DIR}")
  endif()
endforeach()

# The zlib test makes its reference data with the system zlib itself.
if(TARGET test_core_zlib)
  find_package(ZLIB REQUIRED)
  target_link_libraries(test_core_zlib PRIVATE ZLIB::ZLIB)
endif()
