# What the build and the tests need from the machine. A missing piece stops
# the configure with the Debian package that brings it and the command that
# installs everything (the project's set-up script).
function(tarn_missing what package)
  message(FATAL_ERROR
    "${what} not found: it comes with the Debian package ${package}.\n"
    "Install it with:  sudo apt-get install ${package}\n"
    "or everything this project needs with:  sudo ./setup.sh test")
endfunction()

# find_library, find_path and find_program with that message.
macro(tarn_need_library var name package)
  find_library(${var} ${name})
  if(NOT ${var})
    tarn_missing("the library lib${name}" ${package})
  endif()
endmacro()

macro(tarn_need_header var name package)
  find_path(${var} ${name})
  if(NOT ${var})
    tarn_missing("the header ${name}" ${package})
  endif()
endmacro()

macro(tarn_need_program var name package)
  find_program(${var} ${name})
  if(NOT ${var})
    tarn_missing("the program ${name}" ${package})
  endif()
endmacro()

# What the test suite's configure requires beyond the build's own tools, as
# variable, program and Debian package: every tarn_need_program under tests/
# belongs here too, so that a machine without it builds the programs alone
# instead of stopping.
set(tarn_suite_programs
  MUSL_GCC musl-gcc musl-tools
  GO_BIN go golang-go
  BUSYBOX_BIN busybox busybox-static
  DPKG_BUILDPACKAGE dpkg-buildpackage dpkg-dev
  SETCAP_BIN setcap libcap2-bin)

# Sets `out` to what the suite lacks here, as "NAME (PACKAGE)" items.
function(tarn_suite_missing out)
  set(missing "")
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    list(APPEND missing "GoogleTest (googletest libgtest-dev)")
  endif()
  set(rest ${tarn_suite_programs})
  while(rest)
    list(POP_FRONT rest var name package)
    find_program(${var} ${name})
    if(NOT ${var})
      list(APPEND missing "${name} (${package})")
    endif()
  endwhile()
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()
