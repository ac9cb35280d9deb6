# The local listener against the real iperf3, inside the lab.
add_lab_gtest(listener_lab_test ${CMAKE_CURRENT_LIST_DIR}/listener_lab_test.cpp)
add_lab_gtest(listener_concurrency_test ${CMAKE_CURRENT_LIST_DIR}/listener_concurrency_test.cpp)
add_dependencies(listener_lab_test iperf3_link)
add_dependencies(listener_concurrency_test iperf3_link)
set_tests_properties(listener_lab_test listener_concurrency_test PROPERTIES TIMEOUT 300)

add_executable(listener_hold ${CMAKE_CURRENT_LIST_DIR}/listener_hold.cpp)
target_link_libraries(listener_hold PRIVATE pathlume_core)
add_dependencies(listener_hold iperf3_link)
add_lab_test(listener_orphans COMMAND unshare --fork --pid --mount-proc
  bash ${CMAKE_CURRENT_LIST_DIR}/listener_orphans.sh $<TARGET_FILE:listener_hold>)

# ThreadSanitizer: a separate build configuration, configured and built by the test itself.
add_lab_test(listener_tsan COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/listener_tsan.sh)
set_tests_properties(listener_tsan PROPERTIES TIMEOUT 1500 LABELS "lab;tsan")

add_lab_test(listener_call COMMAND unshare --fork --pid --mount-proc
  bash ${CMAKE_CURRENT_LIST_DIR}/listener_call.sh)
