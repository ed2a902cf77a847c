# Assembles the installed layout of the program: BUNDLE/Contents/MacOS/ holding each of FILES (separated by '|') under its
# own name, as a hard link of the built file (a copy where linking fails). Run with
#   cmake -DBUNDLE=<dir> -DFILES=<a|b> -P QuirnAppBundle.cmake
set(_macos "${BUNDLE}/Contents/MacOS")
file(MAKE_DIRECTORY "${_macos}")
string(REPLACE "|" ";" FILES "${FILES}")
foreach(_file IN LISTS FILES)
  get_filename_component(_name "${_file}" NAME)
  file(REMOVE "${_macos}/${_name}")
  file(CREATE_LINK "${_file}" "${_macos}/${_name}" COPY_ON_ERROR)
endforeach()
