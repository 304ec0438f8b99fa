# Tests of the session on real loopback connections (mirvak_session_net): hellos, the driver,
# the handshake race and ClientMulti, the path keepers. fault_conn and net_harness are their
# fault-injecting connection and the in-test server.
add_library(mirvak_session_net_testing STATIC
  ${CMAKE_CURRENT_LIST_DIR}/fault_conn.cc
  ${CMAKE_CURRENT_LIST_DIR}/net_harness.cc)
target_link_libraries(mirvak_session_net_testing
  PUBLIC mirvak_session_net mirvak_session_io GTest::gtest PRIVATE mirvak_warnings)
target_include_directories(mirvak_session_net_testing PUBLIC ${CMAKE_CURRENT_LIST_DIR})

mirvak_test(session_hello_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hello_test.cc
  DEPS mirvak_session_net)
mirvak_test(session_net_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/driver_test.cc
  DEPS mirvak_session_net_testing mirvak_session_testing
  TIMEOUT 120)
mirvak_test(session_handshake_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/handshake_test.cc
  DEPS mirvak_session_net_testing mirvak_session_testing
  TIMEOUT 60)
mirvak_test(session_multipath_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/multipath_test.cc
  DEPS mirvak_session_net_testing mirvak_session_testing
  TIMEOUT 60)
