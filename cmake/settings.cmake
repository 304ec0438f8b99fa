# Build settings: the operator's keys. The defaults are the project's own test keys, whose
# private halves live in tests/fixtures/keys.json so tests can mint credentials that the
# built-in keys accept. Operators override them at configure time.
set(MIRVAK_OPERATOR_PUB "MHarCArum6y2CE_JUSBhLMu8DnDGIhjrbKsVi1VM22s" CACHE STRING
    "operator Ed25519 public key (43 characters of unpadded base64url)")
set(MIRVAK_LOG_PUB "dLbommwDFfmrpBoWo1g6d6dTDgKBRj6wIXNxLvuTphM" CACHE STRING
    "built-in telemetry log key, X25519 public key (43 characters of unpadded base64url)")
set(MIRVAK_ACCESS_KEYS "1=QJZFUJIitswCFfw8HsvnL5HfUq5ocPUpvZN_z4zuBJw" CACHE STRING
    "access-key decryption table: ID=KEY pairs separated by commas")
# The shared data folder beside the clone, else the copy kept in tests/shared.
if(EXISTS "${CMAKE_SOURCE_DIR}/../shared/data/vectors/credentials.json")
  set(_mirvak_shared_default "${CMAKE_SOURCE_DIR}/../shared")
else()
  set(_mirvak_shared_default "${CMAKE_SOURCE_DIR}/tests/shared")
endif()
set(MIRVAK_SHARED_DIR "${_mirvak_shared_default}" CACHE PATH
    "the shared data folder with interoperability vectors")
if(NOT EXISTS "${MIRVAK_SHARED_DIR}/data/vectors/credentials.json")
  message(FATAL_ERROR "MIRVAK_SHARED_DIR: '${MIRVAK_SHARED_DIR}' holds no data/vectors/credentials.json")
endif()

set(_key_re "^[A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][AEIMQUYcgkosw048]$")

function(_mirvak_check_key name value)
  if(NOT value MATCHES "${_key_re}")
    message(FATAL_ERROR "${name}: '${value}' is not a 32-byte key as 43 characters of unpadded base64url")
  endif()
endfunction()

_mirvak_check_key(MIRVAK_OPERATOR_PUB "${MIRVAK_OPERATOR_PUB}")
_mirvak_check_key(MIRVAK_LOG_PUB "${MIRVAK_LOG_PUB}")

# The access-key table becomes a C++ initializer list {id, "key"}, ...
set(_access_init "")
set(_seen_ids "")
string(REPLACE "," ";" _pairs "${MIRVAK_ACCESS_KEYS}")
foreach(p IN LISTS _pairs)
  string(STRIP "${p}" p)
  if(NOT p MATCHES "^([0-9]+)=(.*)$")
    message(FATAL_ERROR "MIRVAK_ACCESS_KEYS: '${p}' is not ID=KEY")
  endif()
  set(_id "${CMAKE_MATCH_1}")
  set(_key "${CMAKE_MATCH_2}")
  if(_id GREATER 255)
    message(FATAL_ERROR "MIRVAK_ACCESS_KEYS: ID ${_id} is not a byte (0 to 255)")
  endif()
  math(EXPR _id "${_id}")
  if(_id IN_LIST _seen_ids)
    message(FATAL_ERROR "MIRVAK_ACCESS_KEYS: ID ${_id} appears twice")
  endif()
  list(APPEND _seen_ids ${_id})
  _mirvak_check_key("MIRVAK_ACCESS_KEYS (ID ${_id})" "${_key}")
  string(APPEND _access_init "    {${_id}, \"${_key}\"},\n")
endforeach()
if(_access_init STREQUAL "")
  message(FATAL_ERROR "MIRVAK_ACCESS_KEYS: the table is empty")
endif()
set(MIRVAK_ACCESS_KEYS_INIT "${_access_init}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/mirvak/build_settings.h @ONLY)
