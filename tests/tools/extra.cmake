# The tools' refusals of bad input, run on the built programs.
add_test(NAME tools_refuse_bad_input
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/tool_refusals.py
                 $<TARGET_FILE:example_host> $<TARGET_FILE:device_sim> $<TARGET_FILE:impair_relay_cli>)
set_tests_properties(tools_refuse_bad_input PROPERTIES LABELS "unit;tools" TIMEOUT 600)
