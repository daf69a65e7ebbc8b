# The 32-thread member-table run once more under the label "tsan", for the job
# that builds with DERED_TSAN=ON and runs ctest -L tsan.
if(TARGET test_core_member_stress)
  add_test(NAME core_member_stress_tsan COMMAND test_core_member_stress --gtest_filter=MemberStress.*)
  set_tests_properties(core_member_stress_tsan PROPERTIES LABELS "tsan" TIMEOUT 600)
endif()
