# pathlume-call's arguments under the window's depth limit.
add_lab_test(lab_call_args_depth COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/call_args_depth.sh)
