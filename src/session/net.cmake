# The session on real connections: the Asio driver of the core (either role), the client
# handshake race and ClientMulti, the path keepers, and the hello codec. Kept apart from the
# core, which never links Asio.
mirvak_library(session_net
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/context.cc
    ${CMAKE_CURRENT_LIST_DIR}/hello.cc
    ${CMAKE_CURRENT_LIST_DIR}/driver.cc
    ${CMAKE_CURRENT_LIST_DIR}/handshake.cc
    ${CMAKE_CURRENT_LIST_DIR}/keeper.cc
  DEPS mirvak_session mirvak_session_io mirvak_transport mirvak_crypto mirvak_wire mirvak_base
       mirvak_asio fmt::fmt)
