# zyn_python_with_protobuf(<var>)
# Sets <var> to the first Python 3 interpreter that has the protobuf runtime
# (the system one carries python3-protobuf even when another python3 comes
# first on PATH), or to "" when there is none. Probed once per configure run;
# later calls reuse the answer.
include_guard(GLOBAL)

function(zyn_python_with_protobuf var)
  get_property(probed GLOBAL PROPERTY ZYN_PYTHON_PROTOBUF_PROBED)
  if(NOT probed)
    find_package(Python3 COMPONENTS Interpreter)
    set(found "")
    foreach(py IN ITEMS "${Python3_EXECUTABLE}" /usr/bin/python3)
      if(py AND NOT found)
        execute_process(COMMAND ${py} -c "import google.protobuf"
          RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
        if(rc EQUAL 0)
          set(found ${py})
        endif()
      endif()
    endforeach()
    set_property(GLOBAL PROPERTY ZYN_PYTHON_PROTOBUF "${found}")
    set_property(GLOBAL PROPERTY ZYN_PYTHON_PROTOBUF_PROBED TRUE)
  endif()
  get_property(python GLOBAL PROPERTY ZYN_PYTHON_PROTOBUF)
  set(${var} "${python}" PARENT_SCOPE)
endfunction()
