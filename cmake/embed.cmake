# Turns INPUT into a C++ source that defines embedded::NAME as a string_view of its bytes.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR byte_count "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
# Sixteen bytes a line: one line of half a megabyte slows compilers and diff tools down.
string(REPEAT "'\\\\x[0-9a-f][0-9a-f]'," 16 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\n" body "${body}")
file(WRITE ${OUTPUT}
"#include <string_view>\n"
"namespace embedded {\n"
"namespace { const char data_${NAME}[] = {\n${body}'\\0'}; }\n"
"extern const std::string_view ${NAME}(data_${NAME}, ${byte_count});\n"
"}\n")
