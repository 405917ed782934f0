# The real-time runner: wire formats, links over loopback and a pseudo-terminal, the supervisor, and the
# control and plant commands as processes.
selftune_test(test_control_wire test_control_wire.cpp)
target_link_libraries(test_control_wire PRIVATE selftune_control)
selftune_test(test_supervisor test_supervisor.cpp)
target_link_libraries(test_supervisor PRIVATE selftune_control)
selftune_test(test_control_link test_control_link.cpp)
target_link_libraries(test_control_link PRIVATE selftune_control)
selftune_test(test_control_command test_control_command.cpp)
target_link_libraries(test_control_command PRIVATE selftune_control)
target_compile_definitions(test_control_command PRIVATE SELFTUNE_EXE="$<TARGET_FILE:selftune>"
                           SELFTUNE_EXAMPLES_DIR="${CMAKE_SOURCE_DIR}/examples")
add_dependencies(test_control_command selftune)
selftune_test(test_controller_hooks test_controller_hooks.cpp)
target_link_libraries(test_controller_hooks PRIVATE selftune_sim)
