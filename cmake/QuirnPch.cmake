# Precompiled headers: the Asio coroutine core and the standard library for the project's libraries and tools, the
# same plus GoogleTest for the test programs. Each set is compiled once, by a small host target, and reused by every
# target (all of them build with the same flags; GCC refuses a mismatching one loudly through -Winvalid-pch).
option(QUIRN_PCH "Use precompiled headers" ON)

set(QUIRN_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <deque> <functional> <map> <memory> <mutex> <optional> <string>
  <string_view> <thread> <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp>
  <boost/system/result.hpp>)
set(QUIRN_PCH_TEST_HEADERS ${QUIRN_PCH_HEADERS} <boost/asio/use_future.hpp> <gmock/gmock.h> <gtest/gtest.h>)

# Creates the two host targets; call once, after the warning helpers are known.
function(quirn_pch_hosts)
  if(NOT QUIRN_PCH)
    return()
  endif()
  set(stub ${CMAKE_BINARY_DIR}/quirn_pch_stub.cpp)
  file(WRITE ${stub} "// Hosts the precompiled headers.\n")
  add_library(quirn_pch_lib STATIC ${stub})
  target_link_libraries(quirn_pch_lib PRIVATE Boost::headers Threads::Threads)
  quirn_warnings(quirn_pch_lib)
  target_precompile_headers(quirn_pch_lib PRIVATE ${QUIRN_PCH_HEADERS})
  if(QUIRN_TESTS)
    add_library(quirn_pch_test STATIC ${stub})
    target_link_libraries(quirn_pch_test PRIVATE Boost::headers Threads::Threads GTest::gmock)
    quirn_warnings(quirn_pch_test)
    target_precompile_headers(quirn_pch_test PRIVATE ${QUIRN_PCH_TEST_HEADERS})
  endif()
endfunction()

# quirn_use_pch(<target> lib|test)
function(quirn_use_pch target kind)
  if(QUIRN_PCH AND TARGET quirn_pch_${kind})
    target_precompile_headers(${target} REUSE_FROM quirn_pch_${kind})
  endif()
endfunction()
