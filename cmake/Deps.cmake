# Imported targets for the Debian libraries, one name each (dep::NAME).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)

macro(morwend_pkg name module)
  pkg_check_modules(_pc_${name} REQUIRED IMPORTED_TARGET GLOBAL ${module})
  add_library(dep::${name} ALIAS PkgConfig::_pc_${name})
endmacro()

morwend_pkg(ssl openssl)
morwend_pkg(sodium libsodium)
morwend_pkg(zlib zlib)
morwend_pkg(lzma liblzma)
morwend_pkg(zstd libzstd)
morwend_pkg(lz4 liblz4)
morwend_pkg(brotlienc libbrotlienc)
morwend_pkg(brotlidec libbrotlidec)
morwend_pkg(snappy snappy)
morwend_pkg(archive libarchive)
morwend_pkg(squashfs libsquashfs1)
morwend_pkg(divsufsort libdivsufsort)
morwend_pkg(isal libisal)
morwend_pkg(ssh libssh)
morwend_pkg(curl libcurl)
morwend_pkg(pugixml pugixml)
morwend_pkg(re2 re2)
# Debian builds cpp-httplib as a library: its flags must match the ones it was built with.
morwend_pkg(httplib cpp-httplib)

# Libraries without pkg-config files.
add_library(dep::bz2 INTERFACE IMPORTED GLOBAL)
target_link_libraries(dep::bz2 INTERFACE bz2)
add_library(dep::lzip INTERFACE IMPORTED GLOBAL)
target_link_libraries(dep::lzip INTERFACE lz)
add_library(dep::json INTERFACE IMPORTED GLOBAL)   # nlohmann-json, header only
add_library(dep::fmt ALIAS fmt::fmt)

if(MORWEND_TESTS)
  find_package(GTest REQUIRED)
endif()
if(MORWEND_BENCH)
  find_package(benchmark REQUIRED)
endif()
