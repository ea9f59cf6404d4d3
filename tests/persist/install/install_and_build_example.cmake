# Installs the built library into a scratch prefix, builds the example host against that
# installation with find_package(persist) and runs it.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DCXX_COMPILER=...
#         [-DSANITIZE=...] -P <this file>
set(prefix ${WORK_DIR}/prefix)
set(example_build ${WORK_DIR}/example)
file(REMOVE_RECURSE ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGV}\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(header persist/local_data_storage_factory.h persist/export.h
               persist/interfaces/sptr.h persist/interfaces/istorage_common.h
               persist/interfaces/istorage_user.h persist/interfaces/istorage_qun.h)
  if(NOT EXISTS ${prefix}/include/${header})
    message(FATAL_ERROR "not installed: include/${header}")
  endif()
endforeach()
file(GLOB private_headers ${prefix}/include/persist/storage ${prefix}/include/persist/locks
     ${prefix}/include/persist/platform)
if(private_headers)
  message(FATAL_ERROR "internal headers installed: ${private_headers}")
endif()

# A sanitized library needs a host built with the same sanitizers.
set(flags "")
if(SANITIZE)
  set(flags "-fsanitize=${SANITIZE}")
endif()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${example_build} -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_CXX_FLAGS=${flags} -DCMAKE_EXE_LINKER_FLAGS=${flags})
run(${CMAKE_COMMAND} --build ${example_build})
run(${example_build}/persist_example ${WORK_DIR}/data)
if(NOT output MATCHES "version of ann: 2024-05-01")
  message(FATAL_ERROR "unexpected output:\n${output}")
endif()
if(NOT EXISTS ${WORK_DIR}/data/demo/user.dat)
  message(FATAL_ERROR "no user.dat written")
endif()
message(STATUS "${output}")
