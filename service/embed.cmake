# Writes the file IN into OUT as a C++ source whose page() returns its bytes. Bytes, not a raw
# string literal: the page may hold any text, a literal's closing delimiter included.
file(READ "${IN}" bytes HEX)
string(LENGTH "${bytes}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
file(WRITE "${OUT}" "// Made from ${IN} by embed.cmake at build time.
#include \"service/page.h\"

namespace {
const unsigned char kPage[] = {${bytes}0};
}  // namespace

std::string_view page() { return {reinterpret_cast<const char*>(kPage), ${size}}; }
")
