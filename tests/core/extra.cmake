# Fixture libraries of the loader and zlib-binding tests.
#
# The loader test lives in a folder of its own. Beside it lie "libssl.so.1.1" and
# "libcrypto.so.1.1" stand-ins that the loader must never pick up (it looks for
# the OpenSSL 1.1 fall-back only where the system loader looks); the test's own
# run path holds a second pair, which the bare fall-back names must find.
set(DERED_LOADER_DIR ${CMAKE_CURRENT_BINARY_DIR}/loader)
set(DERED_LOADER_SYSTEM_DIR ${CMAKE_CURRENT_BINARY_DIR}/loader/system)

function(dered_loader_fixture_in dir target file_name fixture_name)
  add_library(${target} SHARED ${CMAKE_CURRENT_LIST_DIR}/fixtures/loader_fixture.c)
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME "${file_name}" SUFFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${dir}
    C_VISIBILITY_PRESET hidden)
  target_compile_definitions(${target} PRIVATE FIXTURE_NAME="${fixture_name}" ${ARGN})
endfunction()

function(dered_loader_fixture target file_name)
  dered_loader_fixture_in(${DERED_LOADER_DIR} ${target} ${file_name} ${file_name} ${ARGN})
endfunction()

dered_loader_fixture_in(${DERED_LOADER_DIR} loader_fixture_ssl11 "libssl.so.1.1" "beside the host")
dered_loader_fixture_in(${DERED_LOADER_DIR} loader_fixture_crypto11 "libcrypto.so.1.1" "beside the host")
dered_loader_fixture_in(${DERED_LOADER_SYSTEM_DIR} loader_fixture_ssl11_system "libssl.so.1.1" "libssl.so.1.1")
dered_loader_fixture_in(${DERED_LOADER_SYSTEM_DIR} loader_fixture_crypto11_system "libcrypto.so.1.1"
                        "libcrypto.so.1.1")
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
if(TARGET test_core_loader)
  add_dependencies(test_core_loader loader_fixture_ssl11_system loader_fixture_crypto11_system)
  # An old-style run path: it is searched for every library the program opens,
  # also when a sanitizer's interceptor is the one that calls the system loader.
  set_target_properties(test_core_loader PROPERTIES BUILD_RPATH ${DERED_LOADER_SYSTEM_DIR})
  target_link_options(test_core_loader PRIVATE "-Wl,--disable-new-dtags")
endif()

# The zlib test makes its reference data with the system zlib itself.
if(TARGET test_core_zlib)
  find_package(ZLIB REQUIRED)
  target_link_libraries(test_core_zlib PRIVATE ZLIB::ZLIB)
endif()

# An iconv stand-in without "libiconv_close" (and without the C library beneath it).
add_library(iconv_partial_fixture SHARED ${CMAKE_CURRENT_LIST_DIR}/fixtures/iconv_partial.c)
set_target_properties(iconv_partial_fixture PROPERTIES
  OUTPUT_NAME "iconvpartial" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/iconv
  C_VISIBILITY_PRESET hidden)
target_link_options(iconv_partial_fixture PRIVATE -nostdlib)
# Linked the ordinary way: one without "libiconv_close", one without any iconv name;
# the C library's iconv lies beneath both.
foreach(kind IN ITEMS linked none)
  add_library(iconv_${kind}_fixture SHARED ${CMAKE_CURRENT_LIST_DIR}/fixtures/iconv_${kind}.c)
  set_target_properties(iconv_${kind}_fixture PROPERTIES
    OUTPUT_NAME "iconv${kind}" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/iconv
    C_VISIBILITY_PRESET hidden)
endforeach()
if(TARGET test_core_char_iconv)
  add_dependencies(test_core_char_iconv iconv_partial_fixture iconv_linked_fixture iconv_none_fixture)
  target_compile_definitions(test_core_char_iconv PRIVATE
    DERED_ICONV_PARTIAL="$<TARGET_FILE:iconv_partial_fixture>"
    DERED_ICONV_LINKED="$<TARGET_FILE:iconv_linked_fixture>"
    DERED_ICONV_NONE="$<TARGET_FILE:iconv_none_fixture>")
endif()
