# libFuzzer targets of the alarm formats, the MQTT stream parser, the log-switch file
# reader and the XML and JSON document wrappers, built with clang when it is installed.
#
# The readers' sources are compiled by clang with coverage and AddressSanitizer and
# linked ahead of the (uninstrumented) static library, whose copies of the same
# objects are then never pulled in. An instrumented library would bring the other
# compiler's sanitizer runtime, so the targets exist only in plain builds; the corpus
# replay (test_fuzz_corpus_replay) runs the same inputs in every build.
#
# ctest runs each target over its committed corpus once; the target
# fuzz_alarm_formats_run fuzzes each for a minute (new findings land in the build
# tree, to be minimised and copied into tests/fuzz/corpus/ by hand).

find_program(DERED_CLANGXX clang++-14)
if(DERED_CLANGXX AND NOT DERED_SANITIZE AND NOT DERED_TSAN)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(DERED_FUZZ_DEPS REQUIRED minizip tinyxml RapidJSON)

  set(fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
  set(fuzz_out ${CMAKE_CURRENT_BINARY_DIR}/fuzz)
  set(fuzz_readers
    ${PROJECT_SOURCE_DIR}/src/alarm/HttpAlarm.cpp
    ${PROJECT_SOURCE_DIR}/src/alarm/DurnoAlarm.cpp
    ${PROJECT_SOURCE_DIR}/src/alarm/DurnoRecords.cpp
    ${PROJECT_SOURCE_DIR}/src/alarm/LogSwitchFile.cpp
    ${PROJECT_SOURCE_DIR}/src/link/mqtt/MqttParser.cpp
    ${PROJECT_SOURCE_DIR}/src/XmlBase.cpp
    ${PROJECT_SOURCE_DIR}/src/JsonParser.cpp)
  set(fuzz_includes
    -I${PROJECT_SOURCE_DIR}/include -I${PROJECT_SOURCE_DIR}/src -I${PROJECT_SOURCE_DIR}/runtime/include)
  foreach(dir IN LISTS DERED_FUZZ_DEPS_INCLUDE_DIRS)
    list(APPEND fuzz_includes -I${dir})
  endforeach()
  set(fuzz_flags -std=c++20 -g -O1 -fsanitize=fuzzer,address -DDERED_BUILDING_LIBRARY=1 -Wall -Wextra
      -Wno-unused-parameter -Wno-ambiguous-reversed-operator
      # the subsystems' registration files, which nothing refers to
      -Wl,--undefined=g_iDeredLinkRegistered -Wl,--undefined=g_iDeredCryptoRegistered
      -Wl,--undefined=g_iDeredRudpRegistered)

  set(fuzz_run_commands)
  set(fuzz_targets)
  # Each target and the folder of its corpus.
  foreach(pair IN ITEMS http_alarm:http durno_alarm:durno mqtt_stream:mqtt log_switch:logswitch
                        xml_document:xml json_document:json)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 target)
    list(GET pair 1 corpus)
    set(exe ${fuzz_out}/fuzz_${target})
    add_custom_command(
      OUTPUT ${exe}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${fuzz_out}
      COMMAND ${DERED_CLANGXX} ${fuzz_flags} ${fuzz_includes}
              ${fuzz_dir}/fuzz_${target}.cpp ${fuzz_readers}
              $<TARGET_FILE:dered_static> ${DERED_FUZZ_DEPS_LINK_LIBRARIES} -lpthread -ldl
              -o ${exe}
      DEPENDS ${fuzz_dir}/fuzz_${target}.cpp ${fuzz_dir}/fuzz_alarm_formats.h ${fuzz_dir}/fuzz_core_formats.h
              ${fuzz_dir}/fuzz_support.h
              ${fuzz_readers} dered_static
      COMMENT "Building the libFuzzer target fuzz_${target} with clang"
      VERBATIM)
    add_custom_target(fuzz_${target} ALL DEPENDS ${exe})
    list(APPEND fuzz_targets fuzz_${target})

    file(GLOB corpus_files CONFIGURE_DEPENDS ${fuzz_dir}/corpus/${corpus}/*)
    add_test(NAME fuzz_${target}_corpus COMMAND ${exe} ${corpus_files})
    set_tests_properties(fuzz_${target}_corpus PROPERTIES LABELS "unit;fuzz" TIMEOUT 300)

    set(dict)
    if(EXISTS ${fuzz_dir}/${target}.dict)
      set(dict -dict=${fuzz_dir}/${target}.dict)
    endif()
    list(APPEND fuzz_run_commands
         COMMAND ${CMAKE_COMMAND} -E make_directory ${fuzz_out}/found_${corpus}
         COMMAND ${exe} -max_total_time=60 -max_len=65536 -timeout=10 ${dict}
                 ${fuzz_out}/found_${corpus} ${fuzz_dir}/corpus/${corpus})
  endforeach()
  # A target whose own sources are instrumented beside its harness: the target's name,
  # its corpus folder, the harness header, the sources, further libraries, the largest
  # input of its fuzz run and what that run is said to fuzz. <name>.dict, when there,
  # is the run's dictionary.
  # OpenSSL is linked into every one: a harness's World initialises it before the core.
  function(dered_fuzz_instrumented name corpus header sources libs max_len what)
    set(exe ${fuzz_out}/${name})
    add_custom_command(
      OUTPUT ${exe}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${fuzz_out}
      COMMAND ${DERED_CLANGXX} ${fuzz_flags} ${fuzz_includes} ${fuzz_dir}/${name}.cpp ${sources}
              $<TARGET_FILE:dered_static> ${DERED_FUZZ_DEPS_LINK_LIBRARIES} ${libs} -lcrypto -lpthread -ldl
              -o ${exe}
      DEPENDS ${fuzz_dir}/${name}.cpp ${fuzz_dir}/${header} ${fuzz_dir}/fuzz_support.h ${sources} dered_static
      COMMENT "Building the libFuzzer target ${name} with clang"
      VERBATIM)
    add_custom_target(${name} ALL DEPENDS ${exe})
    file(GLOB corpus_files CONFIGURE_DEPENDS ${fuzz_dir}/corpus/${corpus}/*)
    add_test(NAME ${name}_corpus COMMAND ${exe} ${corpus_files})
    set_tests_properties(${name}_corpus PROPERTIES LABELS "unit;fuzz" TIMEOUT 300)
    set(dict)
    if(EXISTS ${fuzz_dir}/${name}.dict)
      set(dict -dict=${fuzz_dir}/${name}.dict)
    endif()
    add_custom_target(${name}_run
                      COMMAND ${CMAKE_COMMAND} -E make_directory ${fuzz_out}/found_${corpus}
                      COMMAND ${exe} -max_total_time=60 -max_len=${max_len} -timeout=10 ${dict}
                              ${fuzz_out}/found_${corpus} ${fuzz_dir}/corpus/${corpus}
                      DEPENDS ${name}
                      WORKING_DIRECTORY ${fuzz_out}
                      COMMENT "Fuzzing ${what} for a minute"
                      VERBATIM)
  endfunction()

  set(src ${PROJECT_SOURCE_DIR}/src)
  # The reliable-UDP target: its sources instrumented the same way.
  file(GLOB fuzz_rudp_sources CONFIGURE_DEPENDS ${src}/rudp/*.cpp)
  dered_fuzz_instrumented(fuzz_rudp rudp fuzz_rudp.h "${fuzz_rudp_sources}" "" 8192 "the RUDP input")
  dered_fuzz_instrumented(fuzz_qz_stream qzstream fuzz_qz_stream.h "${fuzz_rudp_sources}" "" 8192
                          "the QZ stream link")
  # The secure-session target: the session's source instrumented; OpenSSL linked for
  # the harness's own RSA and AES work.
  dered_fuzz_instrumented(fuzz_secure_session secure fuzz_secure_session.h
                          "${src}/link/secure/SecureServerLinkSession.cpp" -lcrypto 16384 "the secure sessions")
  dered_fuzz_instrumented(fuzz_secure_listen securelisten fuzz_secure_listen.h
                          "${src}/link/secure/SecureLinkListenSession.cpp;${src}/link/server/ServerLinkTCP.cpp" -lcrypto
                          16384 "the secure listen session and the TCP command head")
  # The codecs, each checked against OpenSSL or zlib themselves.
  dered_fuzz_instrumented(fuzz_base64_asn1 base64 fuzz_codecs.h "${src}/crypto/Base64Asn1.cpp" "-lcrypto;-lz" 4096
                          "Base64 and the envelope")
  dered_fuzz_instrumented(fuzz_asn1_octets octets fuzz_codecs.h "${src}/crypto/SSLTransAsn1.cpp" "-lcrypto;-lz" 4096
                          "the OCTET STRINGs")
  dered_fuzz_instrumented(fuzz_charset charset fuzz_codecs.h "${src}/CharIConv.cpp;${src}/ComInterfaceText.cpp"
                          "-lcrypto;-lz" 4096 "the character-set conversion")
  dered_fuzz_instrumented(fuzz_gzip gzip fuzz_codecs.h "${src}/ZlibAPI.cpp" "-lcrypto;-lz" 16384 "in-memory gzip")
  dered_fuzz_instrumented(fuzz_socks5 socks5 fuzz_socks5.h "${src}/link/stream/LinkSocks5.cpp" "" 1024
                          "the SOCKS5 negotiation")
  dered_fuzz_instrumented(fuzz_mqtt_session mqttsession fuzz_mqtt_session.h
                          "${src}/link/mqtt/MqttServerSession.cpp;${src}/link/mqtt/MqttServerSessionOutput.cpp;${src}/link/mqtt/MqttParser.cpp"
                          -lcrypto 16384 "the MQTT server session")

  add_custom_target(fuzz_alarm_formats_run ${fuzz_run_commands}
                    DEPENDS ${fuzz_targets}
                    WORKING_DIRECTORY ${fuzz_out}
                    COMMENT "Fuzzing each format for a minute"
                    VERBATIM)
endif()

# The corpus replay runs the secure and MQTT session harnesses too, which do their own RSA
# and AES work, and the codec harnesses, which check against OpenSSL and zlib.
if(TARGET test_fuzz_corpus_replay)
  find_package(OpenSSL REQUIRED)
  find_package(ZLIB REQUIRED)
  target_link_libraries(test_fuzz_corpus_replay PRIVATE OpenSSL::Crypto ZLIB::ZLIB)
endif()
