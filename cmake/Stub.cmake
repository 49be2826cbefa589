# The self-extractor stubs that the desktop program embeds: cmd/morwend-sfx built as a
# build of its own (MORWEND_STUB_BUILD), static, stripped and optimised, without the
# sanitizers, whatever this tree's build type; once for this machine (x86-64) and, with
# Debian's cross compiler, once for 64-bit Arm. Each sits in <build>/stub or
# <build>/stub-arm64 and is copied into <build>/stubs under the name the builder looks for
# (src/sfx). The inner builds run every time the outer one does, and ninja there rebuilds
# only what changed. Their parallelism follows CMAKE_BUILD_PARALLEL_LEVEL.
include(ExternalProject)
set(MORWEND_STUBS_DIR ${CMAKE_BINARY_DIR}/stubs)

option(MORWEND_STUB_ARM64 "Build the 64-bit Arm self-extractor stub (needs g++-aarch64-linux-gnu)" ON)
if(MORWEND_STUB_ARM64)
  find_program(MORWEND_AARCH64_CXX aarch64-linux-gnu-g++)
  if(NOT MORWEND_AARCH64_CXX)
    message(FATAL_ERROR "the 64-bit Arm self-extractor stub needs aarch64-linux-gnu-g++ and the arm64 "
                        "libraries (scripts/setup installs them); or configure with -DMORWEND_STUB_ARM64=OFF")
  endif()
endif()

# morwend_stub(TARGET DIR FILE [cmake arguments...]): builds the stub in DIR and copies it
# to the stubs folder as FILE.
function(morwend_stub target dir file)
  set(_program ${dir}/cmd/morwend-sfx/morwend-sfx)
  ExternalProject_Add(${target}
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${dir}
    CMAKE_GENERATOR ${CMAKE_GENERATOR}
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DMORWEND_STUB_BUILD=ON ${ARGN}
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${dir} --target morwend-sfx
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${_program}
    INSTALL_COMMAND ""
    STEP_TARGETS build
    EXCLUDE_FROM_ALL ON)
  add_custom_command(
    OUTPUT ${MORWEND_STUBS_DIR}/${file}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${MORWEND_STUBS_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy ${_program} ${MORWEND_STUBS_DIR}/${file}
    DEPENDS ${_program} ${target}
    COMMENT "Copying the self-extractor stub ${file} into the stubs folder")
endfunction()

morwend_stub(morwend_stub ${CMAKE_BINARY_DIR}/stub sfx-windows-amd64.exe
             -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER})
set(MORWEND_STUB_AMD64 ${MORWEND_STUBS_DIR}/sfx-windows-amd64.exe)
set(MORWEND_STUB_FILES ${MORWEND_STUB_AMD64})
if(MORWEND_STUB_ARM64)
  morwend_stub(morwend_stub_arm64 ${CMAKE_BINARY_DIR}/stub-arm64 sfx-windows-arm64.exe
               -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/aarch64-linux-gnu.cmake)
  set(MORWEND_STUB_ARM64_FILE ${MORWEND_STUBS_DIR}/sfx-windows-arm64.exe)
  list(APPEND MORWEND_STUB_FILES ${MORWEND_STUB_ARM64_FILE})
endif()
add_custom_target(morwend_stubs DEPENDS ${MORWEND_STUB_FILES})
