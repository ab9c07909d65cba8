# Turns INPUT into a C++ source that defines embedded::NAME as a string_view of its bytes.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR byte_count "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE ${OUTPUT}
"#include <string_view>\n"
"namespace embedded {\n"
"namespace { const char data_${NAME}[] = {${body} '\\\\0'}; }\n"
"extern const std::string_view ${NAME}(data_${NAME}, ${byte_count});\n"
"}\n")
