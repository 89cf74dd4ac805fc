# CPack's post-build step: packaging/finish-debs on the packages it wrote
# (CPACK_PACKAGE_FILES; the -dbgsym packages lie beside them).
set(_debs)
foreach(_f IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(_dir "${_f}" DIRECTORY)
  file(GLOB _more "${_dir}/*.deb" "${_dir}/*.ddeb")
  list(APPEND _debs ${_more})
endforeach()
list(REMOVE_DUPLICATES _debs)
execute_process(COMMAND "${CPACK_BUSXCHG_FINISH_DEBS}" ${_debs} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "packaging/finish-debs failed: ${_rc}")
endif()
