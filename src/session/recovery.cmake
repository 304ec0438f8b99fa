# Recovery and congestion control of the session core: received-packet ranges, RTT
# estimation, the receive tracker and the bbr controller. A library of its own so that it is
# built and tested without the rest of the session; mirvak_session links it.
mirvak_library(session_recovery
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ranges.cc
    ${CMAKE_CURRENT_LIST_DIR}/rtt.cc
    ${CMAKE_CURRENT_LIST_DIR}/recv_tracker.cc
    ${CMAKE_CURRENT_LIST_DIR}/cc.cc
    ${CMAKE_CURRENT_LIST_DIR}/bbr.cc
  DEPS mirvak_base mirvak_wire)
