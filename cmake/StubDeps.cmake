# The libraries of the self-extractor stub (MORWEND_STUB_BUILD), for the build machine or,
# with cmake/aarch64-linux-gnu.cmake, for 64-bit Arm: only what its reading road links
# (utf8proc: extraction compares names as a volume that folds case and forms may),
# each static, by its bare name with what its archive needs in turn, so the linker picks
# the .a files. Header-only pieces (fmt, compiled in; nlohmann-json) and the declarations
# of isa-l and libdivsufsort come from /usr/include, which both compilers search: the
# reading road calls neither library (the stub brings its own CRC-32C, cmd/morwend-sfx).
macro(morwend_stub_pkg name module)
  pkg_check_modules(_pc_${name} REQUIRED ${module})
  add_library(dep::${name} INTERFACE IMPORTED GLOBAL)
  target_include_directories(dep::${name} INTERFACE ${_pc_${name}_STATIC_INCLUDE_DIRS})
  target_link_libraries(dep::${name} INTERFACE ${_pc_${name}_STATIC_LIBRARIES})
endmacro()
morwend_stub_pkg(ssl openssl)
morwend_stub_pkg(zlib zlib)
morwend_stub_pkg(utf8proc libutf8proc)
