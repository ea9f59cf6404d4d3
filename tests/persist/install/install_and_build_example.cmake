# Installs the built library into a scratch prefix, builds the example host against that
# installation with find_package(persist), and again with pkg-config (persist.pc), and runs both.
# The host asks for C++17 (and, through pkg-config, C++20 too): the package raises it to what the
# headers need.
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
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_CXX_STANDARD=17
    -DCMAKE_CXX_FLAGS=${flags} -DCMAKE_EXE_LINKER_FLAGS=${flags})
run(${CMAKE_COMMAND} --build ${example_build})
run(${example_build}/persist_example ${WORK_DIR}/data)
if(NOT output MATCHES "version of ann: 2024-05-01")
  message(FATAL_ERROR "unexpected output:\n${output}")
endif()
if(NOT EXISTS ${WORK_DIR}/data/demo/user.dat)
  message(FATAL_ERROR "no user.dat written")
endif()

# The same host built without CMake, with the flags of the installed pkg-config file.
file(GLOB_RECURSE pc_files ${prefix}/*/pkgconfig/persist.pc)
if(NOT pc_files)
  message(FATAL_ERROR "not installed: <libdir>/pkgconfig/persist.pc")
endif()
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run(${PKG_CONFIG} --cflags --libs persist)
separate_arguments(pc_flags UNIX_COMMAND "${output}")
separate_arguments(sanitize_flags UNIX_COMMAND "${flags}")
run(${PKG_CONFIG} --variable=libdir persist)
string(STRIP "${output}" pc_libdir)
foreach(std 17 20)
  run(${CXX_COMPILER} -std=c++${std} ${sanitize_flags} ${SOURCE_DIR}/examples/host.cc ${pc_flags}
      -o ${WORK_DIR}/persist_example_pc${std})
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${pc_libdir} ${WORK_DIR}/persist_example_pc${std}
      ${WORK_DIR}/data_pc${std})
  if(NOT output MATCHES "version of ann: 2024-05-01")
    message(FATAL_ERROR "unexpected output of the host built with pkg-config, C++${std}:\n${output}")
  endif()
endforeach()
message(STATUS "${output}")
