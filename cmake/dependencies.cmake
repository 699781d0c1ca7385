# Every third-party library comes from Debian's packages (scripts/setup).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(LZ4 IMPORTED_TARGET liblz4)
pkg_check_modules(BROTLIDEC IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC IMPORTED_TARGET libbrotlienc)
find_library(SNAPPY_LIB snappy REQUIRED)
find_path(SNAPPY_INCLUDE snappy.h REQUIRED)

add_library(velmora_deps INTERFACE)
target_include_directories(velmora_deps INTERFACE ${CMAKE_SOURCE_DIR}/src ${SNAPPY_INCLUDE})
target_compile_definitions(velmora_deps INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_HAS_CO_AWAIT
  SPDLOG_FMT_EXTERNAL
  VELMORA_VERSION="${PROJECT_VERSION}")
# GCC 12 reports a mismatched new/delete at the closing brace of every
# coroutine: Boost.Asio gives its coroutine frames their own operator new and
# delete, and once both are inlined GCC pairs the global new inside the one
# with the class's delete, though they belong together. The report lands on
# each coroutine rather than in Asio, where no pragma can reach it, so it is
# silenced for everything that uses Asio, here.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(velmora_deps INTERFACE -Wno-mismatched-new-delete)
endif()
target_link_libraries(velmora_deps INTERFACE
  Threads::Threads Boost::boost CURL::libcurl OpenSSL::SSL OpenSSL::Crypto
  nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog SQLite::SQLite3 ZLIB::ZLIB
  PkgConfig::ZSTD PkgConfig::RE2 PkgConfig::TOMLPP ${SNAPPY_LIB})
if(LZ4_FOUND)
  target_link_libraries(velmora_deps INTERFACE PkgConfig::LZ4)
  target_compile_definitions(velmora_deps INTERFACE VELMORA_HAVE_LZ4=1)
endif()
if(BROTLIDEC_FOUND AND BROTLIENC_FOUND)
  target_link_libraries(velmora_deps INTERFACE PkgConfig::BROTLIDEC PkgConfig::BROTLIENC)
  target_compile_definitions(velmora_deps INTERFACE VELMORA_HAVE_BROTLI=1)
endif()
