# Writes a C++ source holding the PEM text of the public web root list.
#
#   cmake -DOUTPUT=<file.cpp> -DBUNDLE=<file.pem> -P embed_roots.cmake
#   cmake -DOUTPUT=<file.cpp> -DCONF=/etc/ca-certificates.conf -DDIR=/usr/share/ca-certificates
#         -P embed_roots.cmake
#
# The second form takes Debian's public roots: the "mozilla/" entries that ca-certificates.conf
# selects (a "!" line deselects one). The assembled /etc/ssl/certs/ca-certificates.crt is not
# used, because it also holds every certificate the build machine's administrator added
# locally (/usr/local/share/ca-certificates), and those must not end up in a shipped program.
if(DEFINED BUNDLE AND NOT BUNDLE STREQUAL "")
  file(READ "${BUNDLE}" pem)
  set(source "${BUNDLE}")
else()
  file(STRINGS "${CONF}" entries REGEX "^mozilla/" ENCODING UTF-8)
  list(SORT entries)
  set(pem "")
  foreach(entry IN LISTS entries)
    string(STRIP "${entry}" entry)
    file(READ "${DIR}/${entry}" certificate)
    string(APPEND pem "${certificate}")
    if(NOT certificate MATCHES "\n$")
      string(APPEND pem "\n")
    endif()
  endforeach()
  set(source "the mozilla/ entries of ${CONF}")
endif()
string(FIND "${pem}" "-----BEGIN CERTIFICATE-----" first_certificate)
if(first_certificate EQUAL -1)
  message(FATAL_ERROR "no PEM certificate found in ${source}")
endif()

# PEM is ASCII, so one byte per character; written as a byte array because a string literal
# this long is beyond what compilers must accept.
string(HEX "${pem}" hex)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes to a line (CMake's regular expressions have no counted repetition).
string(REPEAT "0x..," 16 sixteen)
string(REGEX REPLACE "(${sixteen})" "\\1\n" bytes "${bytes}")

file(WRITE "${OUTPUT}.part"
"// Generated at build time from ${source}; do not edit.
#include \"platform/http/root_certificates.h\"

namespace pellix::platform::http::detail {
namespace {
constexpr unsigned char kRoots[] = {
${bytes}
};
}  // namespace

std::string_view builtin_root_certificates() {
  return {reinterpret_cast<const char*>(kRoots), sizeof kRoots};
}

}  // namespace pellix::platform::http::detail
")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
