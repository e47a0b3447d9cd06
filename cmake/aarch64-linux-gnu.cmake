# Cross build for 64-bit Arm with Debian's cross compiler and multiarch
# libraries (libre2-dev:arm64). The header-only libraries (Boost, {fmt},
# nlohmann/json, CLI11) come from the build machine's own packages; their
# CMake files live under its architecture's directory.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)  # GoogleTest's build asks for C too
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

execute_process(COMMAND dpkg-architecture -qDEB_BUILD_MULTIARCH OUTPUT_VARIABLE build_multiarch
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(Boost_DIR /usr/lib/${build_multiarch}/cmake/Boost-1.81.0 CACHE PATH "")
set(fmt_DIR /usr/lib/${build_multiarch}/cmake/fmt CACHE PATH "")

# The tests run under user-mode emulation; binfmt need not be registered.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
