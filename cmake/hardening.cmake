# The hardened program, as Debian builds its packages (dpkg-buildflags'
# hardening=+all), in every optimised Linux build: the release preset, the
# Debian package made from it and the clang preset. kestrel_harden(target)
# gives a target the flags: the program and the library of everything but
# main, which the tests and the benchmarks link as they are; their own code
# is not hardened. hardening-check verifies the program
# (tests/package_test.cpp). The sanitize and fuzz builds go without:
# AddressSanitizer does the checking there, and the fortified variants of
# the string functions would go round its interceptors. kestrel.exe keeps a
# dynamic base, no executable data and the high-entropy address space,
# which its build checks.
option(KESTREL_HARDEN "Build with fortified functions, stack protection and full RELRO" ON)

set(KESTREL_HARDENING_COMPILE)
set(KESTREL_HARDENING_LINK)
# Whether the Linux program comes out hardened, for the package test: a
# genex, since a debug build goes without the fortified functions.
set(KESTREL_HARDENED 0)
if(WIN32)
  set(KESTREL_HARDENING_LINK -Wl,--dynamicbase,--nxcompat,--high-entropy-va)
elseif(KESTREL_HARDEN AND NOT KESTREL_SANITIZE AND NOT KESTREL_FUZZ)
  set(KESTREL_HARDENED "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  include(CheckCXXCompilerFlag)
  include(CheckCXXSourceCompiles)
  include(CheckLinkerFlag)

  # Fortified functions need the optimizer (glibc warns without it). Level
  # 3, where glibc (2.34 and later) and the compiler (GCC 12, clang 9) also
  # check sizes known only at run time, else 2: glibc sets the level it
  # can give, which is checked here, so the command line says what is built.
  set(CMAKE_REQUIRED_FLAGS "-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3")
  check_cxx_source_compiles([[
    #include <cstdio>
    #if __USE_FORTIFY_LEVEL < 3
    #error level 3 is not there
    #endif
    int main() { return 0; }]] KESTREL_FORTIFY_3)
  unset(CMAKE_REQUIRED_FLAGS)
  if(KESTREL_FORTIFY_3)
    set(fortifyLevel 3)
  else()
    set(fortifyLevel 2)
  endif()
  # -U first: some compilers (Ubuntu's) define a level of their own.
  list(APPEND KESTREL_HARDENING_COMPILE
       "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE>"
       "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=${fortifyLevel}>"
       -fstack-protector-strong)
  # Both are x86 and (stack clash) a few other targets' only.
  check_cxx_compiler_flag(-fstack-clash-protection KESTREL_STACK_CLASH)
  if(KESTREL_STACK_CLASH)
    list(APPEND KESTREL_HARDENING_COMPILE -fstack-clash-protection)
  endif()
  check_cxx_compiler_flag(-fcf-protection KESTREL_CF_PROTECTION)
  if(KESTREL_CF_PROTECTION)
    list(APPEND KESTREL_HARDENING_COMPILE -fcf-protection)
  endif()
  # Full RELRO: the relocated data is made read-only once every symbol is
  # bound, and all are bound at the start.
  check_linker_flag(CXX -Wl,-z,relro,-z,now KESTREL_RELRO)
  if(KESTREL_RELRO)
    list(APPEND KESTREL_HARDENING_LINK -Wl,-z,relro,-z,now)
  endif()
endif()

# Compiles a target hardened; links it so if it is a program, and checks
# kestrel.exe's PE header after the link: it must ask for a dynamic base,
# NX and the high-entropy address space.
function(kestrel_harden target)
  target_compile_options(${target} PRIVATE ${KESTREL_HARDENING_COMPILE})
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL EXECUTABLE)
    return()
  endif()
  target_link_options(${target} PRIVATE ${KESTREL_HARDENING_LINK})
  if(WIN32 AND CMAKE_OBJDUMP)
    add_custom_command(
      TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DPROGRAM=$<TARGET_FILE:${target}>
              -P ${PROJECT_SOURCE_DIR}/cmake/check_pe_hardening.cmake
      VERBATIM)
  endif()
endfunction()
