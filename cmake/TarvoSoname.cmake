# tarvo_soname(<var> <default> <library files...>)
# Sets <var> to the SONAME recorded in the first of the given shared libraries that has one,
# read with objdump; <default> when none can be read (no objdump, a static archive, a bare name).
function(tarvo_soname var default)
  set(soname "${default}")
  foreach(library IN LISTS ARGN)
    if(NOT CMAKE_OBJDUMP OR NOT EXISTS "${library}")
      continue()
    endif()
    execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${library}"
      OUTPUT_VARIABLE dump ERROR_QUIET RESULT_VARIABLE failed)
    if(NOT failed AND dump MATCHES "SONAME[ \t]+([^ \t\r\n]+)")
      set(soname "${CMAKE_MATCH_1}")
      break()
    endif()
  endforeach()
  set(${var} "${soname}" PARENT_SCOPE)
endfunction()
