# The libcurl the client loads at its first request (client/net/CurlLibrary.cpp).
#
# By default the project's own build of the curl source in third_party/curl: a shared library
# named libcurl-quillnet.so.4 with only HTTP and HTTPS over OpenSSL (cmake/CurlOptions.cmake),
# built next to the programs and installed in /usr/lib/quillnet. Debian's libcurl4 brings about
# two dozen libraries (GnuTLS, Kerberos, LDAP, SSH, RTMP, HTTP/2, IDN, PSL, brotli …) into every
# process that loads it, which the client never uses and which cost it about 4 MB of memory.
# With QN_SYSTEM_CURL=ON the system's libcurl.so.4 is loaded instead (Debian's own package).
#
# Defines qn_curl_headers (the headers of the libcurl that is loaded), QN_CURL_LIBRARY (its file
# name) and QN_CURL_FOLDER (where a program finds it when it is not beside it, from the program's
# folder: ../lib/quillnet from /usr/bin; empty: the dynamic loader's own search).
option(QN_SYSTEM_CURL
       "Load the system's libcurl instead of building the one in third_party/curl" OFF)

add_library(qn_curl_headers INTERFACE)
if(QN_SYSTEM_CURL)
    find_package(CURL REQUIRED)
    target_include_directories(qn_curl_headers INTERFACE
                               $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
    set(QN_CURL_LIBRARY libcurl.so.4)
    set(QN_CURL_FOLDER "")
    return()
endif()

include(ExternalProject)
set(QN_CURL_LIBRARY libcurl-quillnet.so.4)
set(QN_CURL_FOLDER ../lib/quillnet)
set(qn_curl_source ${PROJECT_SOURCE_DIR}/third_party/curl)
set(qn_curl_output ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${QN_CURL_LIBRARY})
# The same compiler, cache and hardening flags as the rest of the programs: the project's copy of
# dpkg-buildflags (DebianBuildFlags), or the flags a package build gives in CFLAGS and LDFLAGS.
list(JOIN qn_CPPFLAGS " " qn_curl_cppflags)
list(JOIN qn_CFLAGS " " qn_curl_cflags)
list(JOIN qn_LDFLAGS " " qn_curl_ldflags)
set(qn_curl_launcher "")
if(CMAKE_C_COMPILER_LAUNCHER)
    set(qn_curl_launcher -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER})
endif()
ExternalProject_Add(qn_curl_build
    SOURCE_DIR ${qn_curl_source}
    BINARY_DIR ${CMAKE_BINARY_DIR}/third_party/curl
    CMAKE_ARGS -C ${PROJECT_SOURCE_DIR}/cmake/CurlOptions.cmake
               -DCMAKE_BUILD_TYPE=Release
               -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
               ${qn_curl_launcher}
               "-DCMAKE_C_FLAGS=${CMAKE_C_FLAGS} ${qn_curl_cppflags} ${qn_curl_cflags}"
               # Without its symbol table, as the package's programs are (cpack strips those).
               "-DCMAKE_SHARED_LINKER_FLAGS=${CMAKE_SHARED_LINKER_FLAGS} ${qn_curl_ldflags}\
 -Wl,--strip-all"
    INSTALL_COMMAND ${CMAKE_COMMAND} -E copy_if_different <BINARY_DIR>/lib/${QN_CURL_LIBRARY}
                    ${qn_curl_output}
    BUILD_BYPRODUCTS ${qn_curl_output}
    # Its own build folder decides what is out of date, so an edit under third_party/curl is built.
    BUILD_ALWAYS ON
    LOG_CONFIGURE ON
    LOG_BUILD ON
    LOG_OUTPUT_ON_FAILURE ON)
target_include_directories(qn_curl_headers INTERFACE ${qn_curl_source}/include)
add_dependencies(qn_curl_headers qn_curl_build)
install(FILES ${qn_curl_output} DESTINATION lib/quillnet)
# lintian reports any copy of curl as an embedded library; this one is on purpose (above).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME quillnet)
