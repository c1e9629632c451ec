# cmake -DBUILD_DIR=… -DDESTDIR=… -DPREFIX=… -P install_into.cmake
# A fresh DESTDIR each time, so that no file of an earlier run can pass for a new one.
file(REMOVE_RECURSE "${DESTDIR}")
set(ENV{DESTDIR} "${DESTDIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
