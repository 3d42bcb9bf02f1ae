# Renders the manual page's text for Windows (the register windows set to 1
# selects it: docs/kestrel.1 says how) as plain text with CR LF line ends,
# the manual of the Windows zip, which has no man. Run with
# -DPAGE=kestrel.1 -DTEXT=kestrel.txt -DGROFF=groff.
execute_process(
  COMMAND "${GROFF}" -man -Tascii -rwindows=1 -P-c -P-b -P-u -P-o "${PAGE}"
  OUTPUT_VARIABLE text
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "groff could not render ${PAGE}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${TEXT}" "${text}")
