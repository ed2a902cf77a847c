# The root certificates the relay connection trusts, compiled into the program.
#
# quirn_trust_anchors(<target>) adds a generated source to <target> that defines
# quirn::trust_anchors::detail::builtin_roots(): every certificate of QUIRN_CA_BUNDLE (Debian's
# ca-certificates bundle by default) as one PEM text each. The bundle is read at build time; the
# source is regenerated when the bundle changes.
set(QUIRN_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM bundle of the root certificates compiled into the program")
set(_quirn_trust_anchors_script "${CMAKE_CURRENT_LIST_DIR}/QuirnTrustAnchorsGenerate.cmake")

function(quirn_trust_anchors target)
  if(NOT EXISTS "${QUIRN_CA_BUNDLE}")
    message(FATAL_ERROR "root certificate bundle ${QUIRN_CA_BUNDLE} not found (install ca-certificates)")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/generated/trust_anchors_data.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DBUNDLE=${QUIRN_CA_BUNDLE} -DOUT=${out} -P "${_quirn_trust_anchors_script}"
    DEPENDS "${QUIRN_CA_BUNDLE}" "${_quirn_trust_anchors_script}"
    COMMENT "Compiling the root certificate list from ${QUIRN_CA_BUNDLE}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
