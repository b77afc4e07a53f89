# The Thrift 0.17 generator gives every exception class its own what(), whose
# text is built from the fields. IPCException keeps the what() of TException:
# its text is not the field `message`, which whoever reports the exception
# reads itself. This removes the generated override from the generated files
# and fails the build when the generator's output no longer looks as expected.
#   cmake -DHEADER=<Shared_types.h> -DSOURCE=<Shared_types.cpp> -P InheritExceptionWhat.cmake

function(remove_once file_var text)
  string(FIND "${${file_var}}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "generated code changed: '${text}' not found")
  endif()
  string(REPLACE "${text}" "" result "${${file_var}}")
  set(${file_var} "${result}" PARENT_SCOPE)
endfunction()

file(READ "${HEADER}" header)
remove_once(header "  mutable std::string thriftTExceptionMessageHolder_;\n")
remove_once(header "  const char* what() const noexcept override;\n")
string(FIND "${header}" "what()" left)
if(NOT left EQUAL -1)
  message(FATAL_ERROR "generated code changed: another what() in ${HEADER}")
endif()

file(READ "${SOURCE}" source)
set(begin_text "const char* IPCException::what() const noexcept {\n")
string(FIND "${source}" "${begin_text}" begin)
if(begin EQUAL -1)
  message(FATAL_ERROR "generated code changed: IPCException::what() not found")
endif()
string(SUBSTRING "${source}" ${begin} -1 rest)
string(FIND "${rest}" "\n}\n" end)
if(end EQUAL -1)
  message(FATAL_ERROR "generated code changed: end of IPCException::what() not found")
endif()
math(EXPR length "${end} + 3")
string(SUBSTRING "${rest}" 0 ${length} definition)
string(REPLACE "${definition}" "" source "${source}")
string(FIND "${source}" "::what() const" left)
if(NOT left EQUAL -1)
  message(FATAL_ERROR "generated code changed: another what() in ${SOURCE}")
endif()

file(WRITE "${HEADER}" "${header}")
file(WRITE "${SOURCE}" "${source}")
