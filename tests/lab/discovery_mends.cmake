# Discovery and the sweep in fresh processes of pathlume-call: each unit's first datagram
# is its reply, and this computer's own addresses never enter the roster.
add_lab_test(lab_discovery_first_reply COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/discovery_first_reply.sh)
add_lab_test(lab_sweep_own_addresses COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/sweep_own_addresses.sh)

add_executable(discovery_socket ${CMAKE_CURRENT_SOURCE_DIR}/discovery_socket_test.cpp)
target_include_directories(discovery_socket PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(discovery_socket PRIVATE pathlume_core GTest::gtest GTest::gmock GTest::gtest_main)
target_compile_definitions(discovery_socket PRIVATE PATHLUME_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_lab_test(lab_discovery_socket COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/discovery_run.sh extra
  $<TARGET_FILE:discovery_socket>)
