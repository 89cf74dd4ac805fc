# Installs the build into a scratch prefix and builds a C program against it
# with the documented pkg-config line and the documented CMake target.
file(REMOVE_RECURSE ${WORK_DIR})
set(PREFIX ${WORK_DIR}/prefix)
unset(ENV{LD_LIBRARY_PATH})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
  set(LAST_OUT "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
foreach(f include/busxchg.h include/busxchg_version.h ${LIBDIR}/libbusxchg.so ${LIBDIR}/libsyssvc.so
          bin/xchgload bin/xchgdump share/man/man1/xchgload.1.gz share/man/man1/xchgdump.1.gz
          share/man/man3/busxchg.3.gz share/busxchg/toolchain-armhf.cmake
          ${LIBDIR}/pkgconfig/busxchg.pc ${LIBDIR}/pkgconfig/busxchg-syssvc.pc
          ${LIBDIR}/cmake/busxchg/busxchgConfig.cmake ${LIBDIR}/cmake/busxchg/busxchgSyssvcTargets.cmake
          lib/systemd/system/xchgload.service lib/systemd/system/busxchg-protocol@.service
          etc/busxchg/exchange.cfg etc/busxchg/xchgload.conf)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(GLOB private_headers ${PREFIX}/include/*/*.h)
if(private_headers)
  message(FATAL_ERROR "internal headers installed: ${private_headers}")
endif()

# A table the device has changed is kept by a second install.
file(WRITE ${PREFIX}/etc/busxchg/exchange.cfg "0x10 0 0 1 0 4\n")
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
file(READ ${PREFIX}/etc/busxchg/exchange.cfg table)
if(NOT table STREQUAL "0x10 0 0 1 0 4\n")
  message(FATAL_ERROR "a second install replaced the table: ${table}")
endif()

# pkg-config: the documented line alone links, also with --as-needed.
set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
run(pkg-config --cflags --libs busxchg busxchg-syssvc)
string(STRIP "${LAST_OUT}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
foreach(extra "" -Wl,--as-needed)
  run(${C_COMPILER} -std=c99 -Wall -Wextra -Werror ${SOURCE_DIR}/consumer/consumer.c ${flags} ${extra}
      -o ${WORK_DIR}/consumer_pc)
  # The program is the user's: outside the loader's path it needs the path.
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${PREFIX}/${LIBDIR} ${WORK_DIR}/consumer_pc)
endforeach()

# find_package with the component syssvc and the one target busxchg::syssvc,
# also with --as-needed.
foreach(extra "" -Wl,--as-needed)
  file(REMOVE_RECURSE ${WORK_DIR}/consumer_build)
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/consumer_build
      -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_EXE_LINKER_FLAGS=${extra})
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer_build)
  run(${WORK_DIR}/consumer_build/consumer)
endforeach()
