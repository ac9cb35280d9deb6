# The adapter inventory against the lab's kernel, and the adapter commands through
# pathlume-call.
add_lab_gtest(lab_inventory ${CMAKE_CURRENT_SOURCE_DIR}/inventory_test.cpp)
add_dependencies(lab_inventory pathlume-call)
