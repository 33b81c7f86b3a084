# Installs the built library into a scratch prefix, then builds and runs a consumer twice: once through
# find_package(Tovi) and once through the pkg-config file. Neither is told where libtovi.so is at run
# time: the scratch prefix is no system folder, so each must find it by itself (no LD_LIBRARY_PATH).
set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
foreach(file include/tovi/ToviCenter.h include/tovi/ToviConfigItem.h lib/pkgconfig/tovi.pc lib/cmake/Tovi/ToviConfig.cmake)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
if(EXISTS "${prefix}/include/tovi/ToviFileHelper.h" OR EXISTS "${prefix}/include/platform")
  message(FATAL_ERROR "internal headers were installed")
endif()

run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/cmake-build" -G Ninja "-DCMAKE_PREFIX_PATH=${prefix}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/cmake-build")
run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH "${WORK_DIR}/cmake-build/consumer")

execute_process(COMMAND pkg-config --cflags --libs tovi
                RESULT_VARIABLE rc OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know tovi")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} -std=c++17 "${SOURCE_DIR}/main.cpp" -o "${WORK_DIR}/pkgconfig-consumer" ${flags})
run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH "${WORK_DIR}/pkgconfig-consumer")

# The installed publishing tool runs from there too.
if(EXISTS "${prefix}/bin/tovi-publish")
  run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH "${prefix}/bin/tovi-publish" --help)
endif()
