# Tests that run the built mirvak-server: its command line, and the server as a separate
# process that a client session reaches only through loopback sockets.
if(TARGET mirvak-server)
  mirvak_test(server_cli_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_cli_test.cc
    DEPS mirvak_core mirvak_token mirvak_crypto mirvak_base nlohmann_json::nlohmann_json
    TIMEOUT 120)
  add_dependencies(server_cli_test mirvak-server)
  if(TARGET mirvak_session_net_testing)
    mirvak_test(server_process_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_process_test.cc
      DEPS mirvak_session_net_testing mirvak_session_net mirvak_session_io mirvak_transport
           mirvak_flow mirvak_crypto mirvak_base
      TIMEOUT 180)
    add_dependencies(server_process_test mirvak-server)
  endif()
endif()
if(TARGET mirvak_server_app)
  mirvak_test(server_flags_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_flags_test.cc
    DEPS mirvak_server_app TIMEOUT 60)
endif()
