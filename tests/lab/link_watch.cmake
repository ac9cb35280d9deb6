# The program hears of a change of the lab's links from the kernel and tells the page.
add_lab_gtest(lab_link_watch ${CMAKE_CURRENT_SOURCE_DIR}/link_watch_test.cpp)
