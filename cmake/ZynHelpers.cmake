# Shared build settings and helpers for the project's targets.

set(ZYN_WARNINGS -Wall -Wextra)
if(ZYN_WERROR)
  list(APPEND ZYN_WARNINGS -Werror)
endif()

if(ZYN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(ZYN_TSAN)
  if(ZYN_SANITIZE)
    message(FATAL_ERROR "ZYN_TSAN and ZYN_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# zyn_library(<name> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
# One library per source folder. The project root is the include root, so
# headers are included by their path ("logging/logger.h").
function(zyn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${ZYN_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# zyn_test(<name> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>]
#          [RESOURCE_LOCK <lock>])
# A GoogleTest executable whose cases ctest runs one by one. Cases that hold
# a fixed port name it as RESOURCE_LOCK, so that ctest never runs two at once.
function(zyn_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZYN_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zyn_test_support GTest::gmock GTest::gtest_main Threads::Threads)
  set(extra)
  if(ARG_RESOURCE_LOCK)
    set(extra RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}" ${extra}
    DISCOVERY_TIMEOUT 60)
endfunction()

# zyn_bench(<name> SOURCES <files...> [DEPS <targets...>])
function(zyn_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZYN_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# zyn_proto_library(<name> PROTOS <files relative to ROOT...> [DEPS <targets...>]
#                   [SERVICES] [ROOT <dir>])
# Compiles .proto files under ROOT (default proto/) into C++ (and Python, for
# the test peers) in the build tree; generated headers are included as
# "quorix/zyn/....pb.h". Imports resolve against ROOT and proto/.
# With SERVICES the project's plugin (proto/plugin) also writes the RPC service
# classes and client stubs of every file, into a second library
# <name>_services that links <name> and the RPC layers; their headers are
# included as "quorix/zyn/....zyn.h".
function(zyn_proto_library name)
  cmake_parse_arguments(ARG "SERVICES" "ROOT" "PROTOS;DEPS" ${ARGN})
  if(NOT ARG_ROOT)
    set(ARG_ROOT ${PROJECT_SOURCE_DIR}/proto)
  endif()
  set(proto_paths --proto_path=${ARG_ROOT})
  if(NOT ARG_ROOT STREQUAL "${PROJECT_SOURCE_DIR}/proto")
    list(APPEND proto_paths --proto_path=${PROJECT_SOURCE_DIR}/proto)
  endif()
  set(out ${PROJECT_BINARY_DIR}/proto)
  set(pyout ${PROJECT_BINARY_DIR}/proto_py)
  file(MAKE_DIRECTORY ${out} ${pyout})
  set(srcs)
  set(hdrs)
  set(svc_srcs)
  set(svc_hdrs)
  foreach(p IN LISTS ARG_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" base ${p})
    set(cc ${out}/${base}.pb.cc)
    set(h ${out}/${base}.pb.h)
    string(REGEX REPLACE "\\.proto$" "_pb2.py" py ${p})
    add_custom_command(
      OUTPUT ${cc} ${h} ${pyout}/${py}
      COMMAND protobuf::protoc
        ${proto_paths}
        --cpp_out=${out}
        --python_out=${pyout}
        ${ARG_ROOT}/${p}
      DEPENDS ${ARG_ROOT}/${p} protobuf::protoc
      COMMENT "protoc ${p}"
      VERBATIM)
    list(APPEND srcs ${cc})
    list(APPEND hdrs ${h})
    if(ARG_SERVICES)
      set(svc_cc ${out}/${base}.zyn.cc)
      set(svc_h ${out}/${base}.zyn.h)
      add_custom_command(
        OUTPUT ${svc_cc} ${svc_h}
        COMMAND protobuf::protoc
          ${proto_paths}
          --plugin=protoc-gen-zyn=$<TARGET_FILE:protoc-gen-zyn>
          --zyn_out=${out}
          ${ARG_ROOT}/${p}
        DEPENDS ${ARG_ROOT}/${p} protobuf::protoc protoc-gen-zyn
        COMMENT "protoc-gen-zyn ${p}"
        VERBATIM)
      list(APPEND svc_srcs ${svc_cc})
      list(APPEND svc_hdrs ${svc_h})
    endif()
  endforeach()
  add_library(${name} STATIC ${srcs} ${hdrs})
  target_include_directories(${name} SYSTEM PUBLIC ${out})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf ${ARG_DEPS})
  if(ARG_SERVICES)
    add_library(${name}_services STATIC ${svc_srcs} ${svc_hdrs})
    target_compile_options(${name}_services PRIVATE ${ZYN_WARNINGS})
    target_include_directories(${name}_services PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name}_services PUBLIC ${name} zyn_rpc_wire zyn_rpc_connection)
  endif()
endfunction()
