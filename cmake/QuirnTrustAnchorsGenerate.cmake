# Script mode: cmake -DBUNDLE=<pem bundle> -DOUT=<source> -P QuirnTrustAnchorsGenerate.cmake
file(READ "${BUNDLE}" bundle)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certs "${bundle}")
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no certificate in ${BUNDLE}")
endif()
set(body "")
foreach(cert IN LISTS certs)
  string(APPEND body "    R\"PEM(${cert})PEM\",\n")
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated from ${BUNDLE} at build time; do not edit.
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
