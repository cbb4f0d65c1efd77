# The binary goes to /bin; every applet name is a link to it where a device
# expects to find that command, and linuxrc sits at the root.
set(OMBRIX_BIN_LINKS
  arping brctl cat chmod date df echo false kill logger login ls mount msh ping ps rm sh test tftp
  true umount)
set(OMBRIX_SBIN_LINKS
  getty ifconfig init insmod klogd logread lsmod reboot rmmod route syslogd wdhcpc wdhcpd)

# This must stay the first install rule: nothing may be copied before it.
install(CODE [[
  if("$ENV{DESTDIR}" STREQUAL "" AND "${CMAKE_INSTALL_PREFIX}" MATCHES "^/*$")
    message(FATAL_ERROR "refusing to install over this machine's own /bin and /sbin: set DESTDIR")
  endif()
]])
install(TARGETS ombrix RUNTIME DESTINATION bin)
install(CODE [[
  function(ombrix_link link target)
    set(dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${link}")
    get_filename_component(dir "${dest}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    file(CREATE_LINK "${target}" "${dest}" SYMBOLIC)
    message(STATUS "Link: ${dest} -> ${target}")
  endfunction()
  # "[" cannot travel in a CMake list: it has its own call.
  ombrix_link("bin/[" ombrix)
  ombrix_link(linuxrc bin/ombrix)
]])
foreach(name IN LISTS OMBRIX_BIN_LINKS)
  install(CODE "ombrix_link(bin/${name} ombrix)")
endforeach()
foreach(name IN LISTS OMBRIX_SBIN_LINKS)
  install(CODE "ombrix_link(sbin/${name} ../bin/ombrix)")
endforeach()
