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
