# Typed targets in an ambiguous IPv4 number form, through pathlume-call: refused by every
# command that takes one, with nothing sent.
add_lab_test(lab_target_forms COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/target_forms.py)
set_tests_properties(lab_target_forms PROPERTIES TIMEOUT 600)
