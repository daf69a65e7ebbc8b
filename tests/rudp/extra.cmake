# The tests through the impairment relay link its library.
foreach(t IN ITEMS test_rudp_relay test_rudp_close_races test_rudp_stream_relay)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE impair_relay z)
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/tools/impair_relay)
  endif()
endforeach()
