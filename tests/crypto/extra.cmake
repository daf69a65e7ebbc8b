# Stand-ins for OpenSSL modules of versions older than the installed one, and the
# installed OpenSSL itself for the tests that look into what the library set up.
set(DERED_FAKE_OPENSSL_DIR ${CMAKE_CURRENT_BINARY_DIR}/fake_openssl)

function(dered_fake_openssl target file_name)
  add_library(${target} SHARED ${CMAKE_CURRENT_LIST_DIR}/fixtures/fake_openssl.c)
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME "${file_name}" SUFFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${DERED_FAKE_OPENSSL_DIR}
    C_VISIBILITY_PRESET hidden)
  target_compile_definitions(${target} PRIVATE ${ARGN})
endfunction()

dered_fake_openssl(fake_crypto_102 "libfakecrypto102.so"
  "FAKE_SSLEAY_TEXT=\"OpenSSL 1.0.2k  26 Jan 2017\"" FAKE_NUM_LOCKS=41)
dered_fake_openssl(fake_ssl_102 "libfakessl102.so" FAKE_LIBRARY_INIT=1)
dered_fake_openssl(fake_crypto_111_nolocks "libfakecrypto111nolocks.so" FAKE_VERSION_NUM=0x1010100FUL)
dered_fake_openssl(fake_crypto_111k_text "libfakecrypto111k.so"
  "FAKE_OPENSSL_TEXT=\"OpenSSL 1.1.1k  25 Mar 2021\"")
dered_fake_openssl(fake_crypto_unknown "libfakecryptounknown.so" FAKE_NUM_LOCKS=4)

if(TARGET test_crypto_openssl_binding)
  add_dependencies(test_crypto_openssl_binding fake_crypto_102 fake_ssl_102 fake_crypto_111_nolocks
                   fake_crypto_111k_text fake_crypto_unknown)
  target_compile_definitions(test_crypto_openssl_binding PRIVATE DERED_FAKE_OPENSSL_DIR="${DERED_FAKE_OPENSSL_DIR}")
  target_link_libraries(test_crypto_openssl_binding PRIVATE ${CMAKE_DL_LIBS})
endif()

# Only for looking into contexts and stores; the library itself still binds at run time.
find_package(OpenSSL REQUIRED)
foreach(t IN ITEMS test_crypto_ssl_life)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE OpenSSL::SSL OpenSSL::Crypto)
  endif()
endforeach()
