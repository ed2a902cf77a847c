# Assembles the installed layout of the program: BUNDLE/Contents/MacOS/ holding each of FILES (separated by '|') under its
# own name, as a hard link of the built file (a copy where linking fails), and BUNDLE/Contents/Info.plist naming the
# executable, the identifier and the version (what `open` reads to start the bundle). Run with
#   cmake -DBUNDLE=<dir> -DFILES=<a|b> -DEXECUTABLE=<name> -DIDENTIFIER=<id> -DVERSION=<x.y.z> -P QuirnAppBundle.cmake
set(_macos "${BUNDLE}/Contents/MacOS")
file(MAKE_DIRECTORY "${_macos}")
string(REPLACE "|" ";" FILES "${FILES}")
foreach(_file IN LISTS FILES)
  get_filename_component(_name "${_file}" NAME)
  file(REMOVE "${_macos}/${_name}")
  file(CREATE_LINK "${_file}" "${_macos}/${_name}" COPY_ON_ERROR)
endforeach()

file(WRITE "${BUNDLE}/Contents/Info.plist.new" "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">
<plist version=\"1.0\">
<dict>
  <key>CFBundleExecutable</key>
  <string>${EXECUTABLE}</string>
  <key>CFBundleIdentifier</key>
  <string>${IDENTIFIER}</string>
  <key>CFBundleName</key>
  <string>Quirn Support</string>
  <key>CFBundlePackageType</key>
  <string>APPL</string>
  <key>CFBundleShortVersionString</key>
  <string>${VERSION}</string>
</dict>
</plist>
")
file(RENAME "${BUNDLE}/Contents/Info.plist.new" "${BUNDLE}/Contents/Info.plist")
