# Script mode: cmake -DCA_DIR=<folder of *.crt files> -DOUT=<source> -P QuirnTrustAnchorsGenerate.cmake
file(GLOB files LIST_DIRECTORIES false "${CA_DIR}/*.crt")
list(SORT files)
set(body "")
set(count 0)
foreach(file IN LISTS files)
  file(READ "${file}" text)
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certs "${text}")
  foreach(cert IN LISTS certs)
    string(APPEND body "    R\"PEM(${cert})PEM\",\n")
    math(EXPR count "${count} + 1")
  endforeach()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no certificate in ${CA_DIR}/*.crt")
endif()
file(WRITE "${OUT}.tmp"
"// Generated from ${CA_DIR}/*.crt at build time; do not edit.
#include <span>
#include <string_view>

namespace quirn::trust_anchors::detail {

namespace {
constexpr std::string_view kRoots[] = {
${body}};
}  // namespace

std::span<const std::string_view> builtin_roots() { return kRoots; }

}  // namespace quirn::trust_anchors::detail
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
