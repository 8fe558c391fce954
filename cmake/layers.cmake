# The layering test: a file of the transport layer that includes a header of
# the session above it must not build.
if(NW_TESTS)
  add_library(layer_probe_upward OBJECT EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/layers/transport_includes_session.cpp)
  target_link_libraries(layer_probe_upward PRIVATE nw_transport)
  add_test(NAME layers.upward_include_fails
           COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target layer_probe_upward)
  set_tests_properties(layers.upward_include_fails PROPERTIES
    PASS_REGULAR_EXPRESSION "xmpp/session.h: No such file or directory|'xmpp/session.h' file not found")
endif()
