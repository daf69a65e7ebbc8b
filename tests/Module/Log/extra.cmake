# The callback-record test once more under the label "tsan", for the job that
# builds with DERED_TSAN=ON and runs ctest -L tsan.
if(TARGET test_Module_Log_log_callback)
  add_test(NAME log_callback_tsan COMMAND test_Module_Log_log_callback --gtest_filter=LogCallback.*)
  set_tests_properties(log_callback_tsan PROPERTIES LABELS "tsan" TIMEOUT 600)
endif()
