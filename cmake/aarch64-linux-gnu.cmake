# Cross-compiling for 64-bit Arm Linux with Debian's cross compiler (g++-aarch64-linux-gnu)
# against the arm64 libraries installed beside the native ones (multiarch, scripts/setup).
# cmake/Stub.cmake builds the Arm self-extractor stub with it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# pkg-config reads the arm64 .pc files only, so no flag or library of the build machine's
# own architecture reaches the link.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Programs come from the build machine; libraries, headers and packages from the arm64
# multiarch folders the cross compiler searches itself.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
