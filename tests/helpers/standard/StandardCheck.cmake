# Compiles the clients of the headers under several language standards, syntax only: below
# C++17 the C++ header must stop with its one message and nothing else; at C++17 it and, at
# C++98, the C header must compile cleanly.
#   cmake -DCOMPILER=... -DINCLUDE=... -DSOURCES=... -P StandardCheck.cmake
set(_message "zindle.hpp needs C++17")

function(compile source standard result output)
  execute_process(
    COMMAND ${COMPILER} -std=${standard} -fsyntax-only -Wall -Wextra -pedantic -I${INCLUDE}
            ${SOURCES}/${source}
    RESULT_VARIABLE _result ERROR_VARIABLE _errors OUTPUT_VARIABLE _out)
  set(${result} ${_result} PARENT_SCOPE)
  set(${output} "${_out}${_errors}" PARENT_SCOPE)
endfunction()

set(_failures "")
foreach(_standard c++98 c++11 c++14)
  compile(UsesCxxHeader.cpp ${_standard} _result _output)
  string(REGEX MATCHALL "error:" _errors "${_output}")
  list(LENGTH _errors _error_count)
  string(FIND "${_output}" "${_message}" _at)
  if(_result EQUAL 0)
    string(APPEND _failures "${_standard}: zindle.hpp compiled\n")
  elseif(_at EQUAL -1)
    string(APPEND _failures "${_standard}: no \"${_message}\" in:\n${_output}\n")
  elseif(NOT _error_count EQUAL 1)
    string(APPEND _failures "${_standard}: more than the one message:\n${_output}\n")
  endif()
endforeach()

foreach(_pair "UsesCxxHeader.cpp;c++17" "UsesCxxHeader.cpp;c++20" "UsesCHeader.cpp;c++98")
  list(GET _pair 0 _source)
  list(GET _pair 1 _standard)
  compile(${_source} ${_standard} _result _output)
  if(NOT _result EQUAL 0 OR NOT _output STREQUAL "")
    string(APPEND _failures "${_standard}: ${_source} did not compile cleanly:\n${_output}\n")
  endif()
endforeach()

if(_failures)
  message(FATAL_ERROR "${_failures}")
endif()
