# The root certificates the relay connection trusts, compiled into the program.
#
# quirn_trust_anchors(<target>) adds a generated source to <target> that defines
# quirn::trust_anchors::detail::builtin_roots(): every certificate of Debian's copy of the Mozilla root
# program (the *.crt files of QUIRN_CA_DIR) as one PEM text each, in file name order. Only that set is
# read: /etc/ssl/certs also holds the authorities an administrator added to the build machine. The files
# are read at build time; the source is regenerated when one of them changes, and CMake runs again
# when files are added or removed.
set(QUIRN_CA_DIR "/usr/share/ca-certificates/mozilla" CACHE PATH
    "Folder of the root certificates (one PEM file *.crt each) compiled into the program")
set(_quirn_trust_anchors_script "${CMAKE_CURRENT_LIST_DIR}/QuirnTrustAnchorsGenerate.cmake")

function(quirn_trust_anchors target)
  file(GLOB certs CONFIGURE_DEPENDS "${QUIRN_CA_DIR}/*.crt")
  if(NOT certs)
    message(FATAL_ERROR "no root certificate (*.crt) in ${QUIRN_CA_DIR} (install ca-certificates)")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/generated/trust_anchors_data.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DCA_DIR=${QUIRN_CA_DIR} -DOUT=${out} -P "${_quirn_trust_anchors_script}"
    DEPENDS ${certs} "${_quirn_trust_anchors_script}"
    COMMENT "Compiling the root certificate list from ${QUIRN_CA_DIR}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
