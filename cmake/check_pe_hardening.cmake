# Fails the build unless PROGRAM's PE header asks Windows for a dynamic base
# (ASLR), NX (no executable data) and the high-entropy (64-bit) address
# space, as objdump -p shows in its DllCharacteristics.
#
#   cmake -DOBJDUMP=... -DPROGRAM=kestrel.exe -P cmake/check_pe_hardening.cmake
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE header RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed: ${status}")
endif()
foreach(flag DYNAMIC_BASE NX_COMPAT HIGH_ENTROPY_VA)
  if(NOT header MATCHES "DllCharacteristics[^\n]*\n([ \t]+[A-Z_]+\n)*[ \t]+${flag}\n")
    message(FATAL_ERROR "${PROGRAM} lacks ${flag} in its DllCharacteristics (objdump -p)")
  endif()
endforeach()
