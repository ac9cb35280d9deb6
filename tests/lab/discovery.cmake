# Discovery, the scan and check_target against the lab's fake units and web pages. Each
# binary runs through discovery_run.sh, which puts the fake unit and web page back as
# `lab.sh up` made them (and takes the extra links down) whatever the tests did.
foreach(t discovery_lab discovery_links lan_text)
  add_executable(${t} ${CMAKE_CURRENT_SOURCE_DIR}/${t}_test.cpp)
  target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${t} PRIVATE pathlume_core GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${t} PRIVATE
    PATHLUME_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PATHLUME_BINARY_DIR="${CMAKE_BINARY_DIR}")
endforeach()
add_lab_test(lab_discovery COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/discovery_run.sh base
  $<TARGET_FILE:discovery_lab>)
add_lab_test(lab_discovery_links COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/discovery_run.sh extra
  $<TARGET_FILE:discovery_links>)
# Control characters in a web title and a discovery reply, through the roster, a probe and
# the saved report.
add_lab_test(lab_lan_text COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/discovery_run.sh base
  $<TARGET_FILE:lan_text>)
add_dependencies(lan_text iperf3_link)
