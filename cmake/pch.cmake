# Precompiled headers. Most of the build's time went into parsing the same outside headers again in
# every translation unit: the standard library, nlohmann-json and fmt everywhere, Asio in every
# networked module, GoogleTest in every test. Each kind below is compiled once, in a small donor
# target, and every target of that kind reuses it (REUSE_FROM). GCC accepts a precompiled header
# only when the compile flags match and the macros it depends on are defined alike, so a donor links
# the same imported targets (their interface definitions: FMT_SHARED, SPDLOG_*, GTEST_HAS_PTHREAD)
# and carries BOOST_ASIO_NO_DEPRECATED where its users do. -Winvalid-pch (added by CMake) warns when
# a header is refused, so a mismatch shows in the build log instead of silently costing time.
#
#   mw_use_pch(<target> <kind>)    kind: base | asio | base_test | asio_test
#
# Off by default: measured on the debug + sanitizer build, parsing fell to a third but the
# instantiations and code of the headers a file did not include itself grew by as much, so the
# CPU time did not drop. -DMW_PCH=ON turns them on, for trimming the lists below.
option(MW_PCH "Precompile the standard, JSON, fmt, Asio and GoogleTest headers" OFF)
if(MW_PCH AND CCACHE_PROGRAM)
  # ccache caches files that use a precompiled header only when preprocessing marks it.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
endif()

set(MW_PCH_BASE_HEADERS
  <algorithm> <array> <atomic> <charconv> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib>
  <cstring> <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
  <set> <span> <sstream> <string> <string_view> <system_error> <thread> <unordered_map>
  <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
# The Asio headers that the networked modules include most (coroutines, timers, TCP).
set(MW_PCH_ASIO_HEADERS
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/write.hpp>)
set(MW_PCH_TEST_HEADERS <gtest/gtest.h>)

function(_mw_pch_donor kind)
  set(target mw_pch_${kind})
  set(src ${CMAKE_BINARY_DIR}/pch/${kind}.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// Donor of the ${kind} precompiled header.\n")
  add_library(${target} STATIC ${src})
  target_link_libraries(${target} PRIVATE fmt::fmt spdlog::spdlog nlohmann_json::nlohmann_json)
  set(headers ${MW_PCH_BASE_HEADERS})
  if(kind MATCHES "^asio")
    target_link_libraries(${target} PRIVATE Boost::headers)
    target_compile_definitions(${target} PRIVATE BOOST_ASIO_NO_DEPRECATED)
    list(APPEND headers ${MW_PCH_ASIO_HEADERS})
  endif()
  if(kind MATCHES "_test$")
    target_link_libraries(${target} PRIVATE GTest::gtest)
    list(APPEND headers ${MW_PCH_TEST_HEADERS})
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

if(MW_PCH)
  _mw_pch_donor(base)
  _mw_pch_donor(asio)
  if(MW_TESTS)
    _mw_pch_donor(base_test)
    _mw_pch_donor(asio_test)
  endif()
endif()

function(mw_use_pch target kind)
  if(MW_PCH)
    if(NOT TARGET mw_pch_${kind})
      message(FATAL_ERROR "mw_use_pch: no precompiled header of kind '${kind}'")
    endif()
    target_precompile_headers(${target} REUSE_FROM mw_pch_${kind})
  endif()
endfunction()
