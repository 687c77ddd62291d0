# A manual page as a text page for Windows: rendered for Latin-1, whose
# bytes are those of Windows' ANSI code page 1252 for every glyph a page
# uses (the bullets, the pilcrow, the section sign), without bold or
# underlining, with CR LF line ends. A warning of groff is an error.
#   cmake -DGROFF=groff -DIN=page.1 -DOUT=page.txt -P manual-text.cmake
execute_process(COMMAND "${GROFF}" -man -Tlatin1 -ww -P-cbou "${IN}"
                OUTPUT_VARIABLE text ERROR_VARIABLE warnings RESULT_VARIABLE failed)
if(failed OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff on ${IN}: ${warnings}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
