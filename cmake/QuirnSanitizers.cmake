# QUIRN_SANITIZE="address;undefined" or "thread": applied to everything built here.
if(QUIRN_SANITIZE)
  string(REPLACE ";" "," _san "${QUIRN_SANITIZE}")
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${_san})
  if("thread" IN_LIST QUIRN_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC warns that TSan does not model the fences inside Asio's reference counts; that is known and accepted.
    add_compile_options(-Wno-tsan)
  endif()
  if("undefined" IN_LIST QUIRN_SANITIZE)
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
