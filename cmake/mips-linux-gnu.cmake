# 32-bit big-endian MIPS, statically linked so the binary runs under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/mips-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Code for an executable, not a shared object: direct addressing instead of
# the global offset table for everything (about a sixth of the code).
set(CMAKE_C_FLAGS_INIT "-Os -mno-shared -mplt")
set(CMAKE_CXX_FLAGS_INIT "-Os -mno-shared -mplt")
# Static binaries run directly through binfmt_misc; no emulator prefix needed.
# OMBRIX_MIPS_DYNAMIC builds the device form instead: shared C library,
# libcrypt and libtirpc (the firmware's), the C++ runtime linked in (the
# device has no shared one), a plain executable at a fixed address.
if(OMBRIX_MIPS_DYNAMIC)
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-no-pie -static-libstdc++ -static-libgcc")
else()
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
endif()
