# The probe against the real iperf3 on a shaped lab link. Shaping outlives a test that
# fails half-way, so a cleanup fixture takes it away before the other lab tests run.
add_test(NAME lab_shape_none COMMAND ${LAB_SH} shape none)
set_tests_properties(lab_shape_none PROPERTIES FIXTURES_CLEANUP lab_shape FIXTURES_REQUIRED lab
  RESOURCE_LOCK lab LABELS lab)

# add_probe_lab_gtest(NAME source.cpp): a lab GoogleTest that may shape the link.
function(add_probe_lab_gtest name src)
  add_lab_gtest(${name} ${src})
  add_dependencies(${name} iperf3_link)
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "lab;lab_shape" TIMEOUT 600)
endfunction()

add_probe_lab_gtest(probe_lab_test ${CMAKE_CURRENT_LIST_DIR}/probe_lab_test.cpp)
# The matrix reads rates and datagram loss: a busy processor beside it (a browser test, a
# sanitizer build) drops datagrams at the receiver and would blur a fault into another.
set_tests_properties(probe_lab_test PROPERTIES RUN_SERIAL TRUE)
add_probe_lab_gtest(probe_concurrency_test ${CMAKE_CURRENT_LIST_DIR}/probe_concurrency_test.cpp)

# The same overlaps under ThreadSanitizer, in the build folder of listener_tsan.
add_lab_test(probe_tsan COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/probe_tsan.sh)
set_tests_properties(probe_tsan PROPERTIES TIMEOUT 1500 LABELS "lab;tsan"
  FIXTURES_REQUIRED "lab;lab_shape")

# Units that stop answering: a stopped server, a host that stays silent, a NAS that drops
# everything.
add_probe_lab_gtest(probe_silence_test ${CMAKE_CURRENT_LIST_DIR}/probe_silence_test.cpp)

# Clients of other iperf3 versions, played by stand-in scripts: their words for a refusal or
# a reset, and failures that run to megabytes; a real reset at accept by a stand-in server.
add_probe_lab_gtest(probe_versions_test ${CMAKE_CURRENT_LIST_DIR}/probe_versions_test.cpp)

# pathlume-call ended during a client run that waits on a silent host leaves no iperf3.
add_lab_test(probe_orphans COMMAND unshare --fork --pid --mount-proc
  bash ${CMAKE_CURRENT_LIST_DIR}/probe_orphans.sh)
