# The self-extractor stub that the desktop program embeds: cmd/morwend-sfx built as a
# build of its own (MORWEND_STUB_BUILD), static, stripped and optimised, without the
# sanitizers, whatever this tree's build type. It sits in <build>/stub; its program is
# MORWEND_STUB_PROGRAM. The inner build runs every time the outer one does, and ninja
# there rebuilds only what changed. Its parallelism follows CMAKE_BUILD_PARALLEL_LEVEL.
include(ExternalProject)
set(MORWEND_STUB_DIR ${CMAKE_BINARY_DIR}/stub)
set(MORWEND_STUB_PROGRAM ${MORWEND_STUB_DIR}/cmd/morwend-sfx/morwend-sfx)
ExternalProject_Add(morwend_stub
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${MORWEND_STUB_DIR}
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DMORWEND_STUB_BUILD=ON
             -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${MORWEND_STUB_DIR} --target morwend-sfx
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${MORWEND_STUB_PROGRAM}
  INSTALL_COMMAND ""
  STEP_TARGETS build
  EXCLUDE_FROM_ALL ON)

# The stubs folder of the build: the static x86-64 stub fills the x86-64 slot; the Arm
# slot stays empty.
set(MORWEND_STUBS_DIR ${CMAKE_BINARY_DIR}/stubs)
set(MORWEND_STUB_AMD64 ${MORWEND_STUBS_DIR}/sfx-windows-amd64.exe)
add_custom_command(
  OUTPUT ${MORWEND_STUB_AMD64}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${MORWEND_STUBS_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${MORWEND_STUB_PROGRAM} ${MORWEND_STUB_AMD64}
  DEPENDS ${MORWEND_STUB_PROGRAM} morwend_stub
  COMMENT "Copying the self-extractor stub into the stubs folder")
add_custom_target(morwend_stubs DEPENDS ${MORWEND_STUB_AMD64})
