# Tests of the session's recovery and congestion-control pieces (mirvak_session_recovery).
mirvak_test(session_recovery_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ranges_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/rtt_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/recv_tracker_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/cc_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/bbr_test.cc
  DEPS mirvak_session_recovery)
