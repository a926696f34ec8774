# Compiling for a Debian root of any architecture with this machine's Clang
# and lld: the root gives the C library, the headers and the C++ run-time
# (libstdc++.a, libgcc.a and the start files of its own GCC), so the program
# needs exactly what that release provides, whatever this machine runs.
#   -DMARVOLIX_SYSROOT=/path/to/root -DMARVOLIX_DEBIAN_ARCH=amd64|arm64|armhf
# scripts/release.sh makes the roots (tests/debian_root.sh) and uses this.
set(MARVOLIX_SYSROOT "" CACHE PATH "The Debian root to compile against")
set(MARVOLIX_DEBIAN_ARCH "" CACHE STRING "Its Debian architecture: amd64, arm64 or armhf")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MARVOLIX_SYSROOT MARVOLIX_DEBIAN_ARCH)

if(MARVOLIX_DEBIAN_ARCH STREQUAL "amd64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(MARVOLIX_TRIPLE x86_64-linux-gnu)
elseif(MARVOLIX_DEBIAN_ARCH STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(MARVOLIX_TRIPLE aarch64-linux-gnu)
elseif(MARVOLIX_DEBIAN_ARCH STREQUAL "armhf")
  set(CMAKE_SYSTEM_PROCESSOR armv7l)
  set(MARVOLIX_TRIPLE arm-linux-gnueabihf)
else()
  message(FATAL_ERROR "MARVOLIX_DEBIAN_ARCH must be amd64, arm64 or armhf, not '${MARVOLIX_DEBIAN_ARCH}'")
endif()
if(NOT IS_DIRECTORY "${MARVOLIX_SYSROOT}/usr/include")
  message(FATAL_ERROR "MARVOLIX_SYSROOT (${MARVOLIX_SYSROOT}) is no Debian root with headers")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSROOT ${MARVOLIX_SYSROOT})
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${MARVOLIX_TRIPLE})
# Debian's armhf: ARMv7 with VFPv3-D16 floating point, in Thumb-2.
if(MARVOLIX_DEBIAN_ARCH STREQUAL "armhf")
  set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_FIND_ROOT_PATH ${MARVOLIX_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
