# Installs the build into a scratch prefix and builds a C program against it.
file(REMOVE_RECURSE ${WORK_DIR})
set(PREFIX ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
  set(LAST_OUT "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
foreach(f include/busxchg.h include/busxchg_version.h lib/libbusxchg.so lib/libsyssvc.so bin/xchgload bin/xchgdump
          share/man/man1/xchgload.1 share/man/man1/xchgdump.1
          lib/pkgconfig/busxchg.pc lib/cmake/busxchg/busxchgConfig.cmake)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(GLOB private_headers ${PREFIX}/include/*/*.h)
if(private_headers)
  message(FATAL_ERROR "internal headers installed: ${private_headers}")
endif()

# pkg-config
set(ENV{PKG_CONFIG_PATH} ${PREFIX}/lib/pkgconfig)
run(pkg-config --cflags --libs busxchg)
string(STRIP "${LAST_OUT}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${C_COMPILER} -std=c99 -Wall -Wextra -Werror ${SOURCE_DIR}/consumer/consumer.c ${flags} -lsyssvc
    -o ${WORK_DIR}/consumer_pc)
set(ENV{LD_LIBRARY_PATH} ${PREFIX}/lib)
run(${WORK_DIR}/consumer_pc)

# find_package
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/consumer_build
    -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_C_COMPILER=${C_COMPILER})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer_build)
run(${WORK_DIR}/consumer_build/consumer)
