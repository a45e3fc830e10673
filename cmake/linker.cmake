# The linker: lld (Debian package lld, installed by scripts/setup) links the
# test programs several times faster than the default ld.bfd, which matters
# most for the large sanitized ones; gold is the next best. Configure with
# -DQEV_LINKER=default to keep the compiler's own choice.
set(QEV_LINKER auto CACHE STRING "Linker: auto (lld, then gold), lld, gold or default")
if(NOT CMAKE_CROSSCOMPILING AND NOT QEV_LINKER STREQUAL "default")
  include(CheckLinkerFlag)
  if(QEV_LINKER STREQUAL "auto")
    set(candidates lld gold)
  else()
    set(candidates ${QEV_LINKER})
  endif()
  foreach(ld IN LISTS candidates)
    check_linker_flag(CXX -fuse-ld=${ld} QEV_HAVE_LD_${ld})
    if(QEV_HAVE_LD_${ld})
      add_link_options(-fuse-ld=${ld})
      break()
    endif()
  endforeach()
endif()
