# The binary goes to /bin; every applet name is a link to it where a device
# expects to find that command.
set(OMBRIX_BIN_LINKS
  "[" arping brctl cat chmod date df echo false kill login ls mount msh ping ps rm sh test tftp true umount logger)
set(OMBRIX_SBIN_LINKS
  getty ifconfig init insmod klogd logread lsmod reboot rmmod route syslogd wdhcpc wdhcpd)
# ombrix itself is the binary; linuxrc sits at the root of the file system.

install(TARGETS ombrix RUNTIME DESTINATION bin)
set(_links "")
foreach(name IN LISTS OMBRIX_BIN_LINKS)
  list(APPEND _links "bin/${name}=ombrix")
endforeach()
foreach(name IN LISTS OMBRIX_SBIN_LINKS)
  list(APPEND _links "sbin/${name}=../bin/ombrix")
endforeach()
list(APPEND _links "linuxrc=bin/ombrix")
install(CODE "
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND \"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"/\")
    message(FATAL_ERROR \"refusing to install over this machine's own /bin and /sbin: set DESTDIR\")
  endif()
  foreach(pair IN ITEMS ${_links})
    string(REPLACE \"=\" \";\" parts \"\${pair}\")
    list(GET parts 0 link)
    list(GET parts 1 target)
    set(dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${link}\")
    get_filename_component(dir \"\${dest}\" DIRECTORY)
    file(MAKE_DIRECTORY \"\${dir}\")
    file(CREATE_LINK \"\${target}\" \"\${dest}\" SYMBOLIC)
    message(STATUS \"Link: \${dest} -> \${target}\")
  endforeach()
")
