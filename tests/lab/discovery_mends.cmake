# Discovery and the sweep in fresh processes of pathlume-call: each unit's first datagram
# is its reply, and this computer's own addresses never enter the roster.
add_lab_test(lab_discovery_first_reply COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/discovery_first_reply.sh)
add_lab_test(lab_sweep_own_addresses COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/sweep_own_addresses.sh)
