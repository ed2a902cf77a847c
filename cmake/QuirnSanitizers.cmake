# QUIRN_SANITIZE="address;undefined" or "thread": applied to everything built here.
if(QUIRN_SANITIZE)
  string(REPLACE ";" "," _san "${QUIRN_SANITIZE}")
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${_san})
  if("thread" IN_LIST QUIRN_SANITIZE)
    # TSan does not model std::atomic_thread_fence. Asio's reference counts (shared executors such as strands
    # inside any_io_executor) use one, which TSan reports as races; without std::atomic Asio counts with
    # acquire-release operations that TSan understands.
    add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # GCC warns about the fences TSan does not model (left in libstdc++ and Boost headers).
      add_compile_options(-Wno-tsan)
    endif()
  endif()
  if("address" IN_LIST QUIRN_SANITIZE)
    # Programs of an ASan tree are started over a thousand times by the tests (one process per test, stand-ins per
    # session). Linked as position-dependent programs they start in about half the time: the dynamic loader
    # no longer relocates every address in an 80 MB program. Objects stay as compiled.
    add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  endif()
  if("undefined" IN_LIST QUIRN_SANITIZE)
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

# A program that shows the web view. The window's JavaScript engine releases its own shared pointers through
# libstdc++'s inline functions and binds to the copies that such a program exports; in an UBSan tree those copies
# check the dynamic type of the engine's objects, which carry no type information for it ("object has invalid
# vptr", which no suppression covers). The program keeps the copies from its libraries to itself, and its own
# source is built without that check, so the engine always runs an unchecked copy.
function(quirn_web_view_program target)
  if(QUIRN_SANITIZE AND "undefined" IN_LIST QUIRN_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
    target_compile_options(${target} PRIVATE -fno-sanitize=vptr)
  endif()
endfunction()
