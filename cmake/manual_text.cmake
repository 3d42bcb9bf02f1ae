# Renders the manual page as plain text with CR LF line ends, for the Windows
# zip (Windows has no man). Run with -DPAGE=kestrel.1 -DTEXT=kestrel.txt
# -DGROFF=groff.
execute_process(
  COMMAND "${GROFF}" -man -Tascii -P-c -P-b -P-u -P-o "${PAGE}"
  OUTPUT_VARIABLE text
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "groff could not render ${PAGE}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${TEXT}" "${text}")
