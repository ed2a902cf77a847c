# The Ed25519 key that update manifests must be signed with, compiled into the program as 44 characters of standard
# Base64 (the raw 32-byte public key). Its private half never enters the repository or a build folder: a release
# signs its manifests elsewhere. See docs/updates.md.
set(QUIRN_PRODUCT_UPDATE_PUBLIC_KEY "NQt3voKh2jZVZEtL0NcVuibU3Qo7iC5EFNNNgBwjPwk=")

set(QUIRN_UPDATE_PUBLIC_KEY "" CACHE STRING
  "Base64 of the Ed25519 public key for update manifests; empty: the product key, or the build folder's test key when the tests are built")

option(QUIRN_UPDATE_TEST_KEY
  "Check manifests against the build folder's test key also without tests (demo builds against the stand-in relay)" OFF)

# The test key pair: made once per build folder with the openssl tool (it comes with ca-certificates). Its private half
# signs the manifests of the tests and the stand-in relay (tools/update-signing).
find_program(QUIRN_OPENSSL_PROGRAM openssl REQUIRED)
set(QUIRN_UPDATE_TEST_PRIVATE_KEY ${CMAKE_BINARY_DIR}/update-test-key/private.pem)
if(NOT EXISTS ${QUIRN_UPDATE_TEST_PRIVATE_KEY})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/update-test-key)
  execute_process(COMMAND ${QUIRN_OPENSSL_PROGRAM} genpkey -algorithm ed25519 -out ${QUIRN_UPDATE_TEST_PRIVATE_KEY}
    RESULT_VARIABLE _quirn_rc ERROR_VARIABLE _quirn_err)
  if(NOT _quirn_rc EQUAL 0)
    file(REMOVE ${QUIRN_UPDATE_TEST_PRIVATE_KEY})
    message(FATAL_ERROR "update test key: openssl genpkey failed: ${_quirn_err}")
  endif()
endif()
# The public half as PEM: its one Base64 line is the fixed 12-byte prefix of an Ed25519 key (16 characters) followed by
# the 32 raw bytes.
execute_process(COMMAND ${QUIRN_OPENSSL_PROGRAM} pkey -in ${QUIRN_UPDATE_TEST_PRIVATE_KEY} -pubout
  OUTPUT_VARIABLE _quirn_pem RESULT_VARIABLE _quirn_rc ERROR_VARIABLE _quirn_err)
if(NOT _quirn_rc EQUAL 0 OR NOT _quirn_pem MATCHES "\nMCowBQYDK2VwAyEA([A-Za-z0-9+/]+=)\n")
  message(FATAL_ERROR "update test key: no Ed25519 public key in ${QUIRN_UPDATE_TEST_PRIVATE_KEY}: ${_quirn_err}")
endif()
set(QUIRN_UPDATE_TEST_PUBLIC_KEY "${CMAKE_MATCH_1}")

if(NOT QUIRN_UPDATE_PUBLIC_KEY STREQUAL "")
  set(QUIRN_BUILT_IN_UPDATE_KEY "${QUIRN_UPDATE_PUBLIC_KEY}")
  set(QUIRN_BUILT_IN_UPDATE_KEY_KIND "given with QUIRN_UPDATE_PUBLIC_KEY")
elseif(QUIRN_TESTS OR QUIRN_UPDATE_TEST_KEY)
  set(QUIRN_BUILT_IN_UPDATE_KEY "${QUIRN_UPDATE_TEST_PUBLIC_KEY}")
  set(QUIRN_BUILT_IN_UPDATE_KEY_KIND "test key of this build folder")
else()
  set(QUIRN_BUILT_IN_UPDATE_KEY "${QUIRN_PRODUCT_UPDATE_PUBLIC_KEY}")
  set(QUIRN_BUILT_IN_UPDATE_KEY_KIND "product key")
endif()
if(NOT QUIRN_BUILT_IN_UPDATE_KEY MATCHES "^[A-Za-z0-9+/]+=$")
  message(FATAL_ERROR "QUIRN_UPDATE_PUBLIC_KEY must be 44 characters of standard Base64 (a 32-byte key)")
endif()
string(LENGTH "${QUIRN_BUILT_IN_UPDATE_KEY}" _quirn_len)
if(NOT _quirn_len EQUAL 44)
  message(FATAL_ERROR "QUIRN_UPDATE_PUBLIC_KEY must be 44 characters of standard Base64 (a 32-byte key)")
endif()
message(STATUS "update manifests are checked against the ${QUIRN_BUILT_IN_UPDATE_KEY_KIND}: ${QUIRN_BUILT_IN_UPDATE_KEY}")
