# The hardening flags Debian builds its packages with (dpkg-buildflags with hardening=+all:
# stack protector, format checks, _FORTIFY_SOURCE, RELRO and immediate binding; PIE is the
# compiler's default), applied to every target so that whichever build folder makes the package,
# its programs are hardened. Optimisation and debug information stay with the build type, and
# no source path is written into the flags, so builds in different folders share a compiler
# cache.
option(QN_DEBIAN_BUILDFLAGS "Build with the hardening flags of dpkg-buildflags" ON)
if(NOT QN_DEBIAN_BUILDFLAGS)
    return()
endif()

find_program(QN_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT QN_DPKG_BUILDFLAGS)
    message(STATUS "dpkg-buildflags not found: building without Debian's hardening flags")
    return()
endif()

foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env
                "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-fixfilepath,-fixdebugpath"
                "DEB_CFLAGS_MAINT_STRIP=-g -O2" "DEB_CXXFLAGS_MAINT_STRIP=-g -O2"
                ${QN_DPKG_BUILDFLAGS} --get ${kind}
        OUTPUT_VARIABLE qn_flags OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE qn_result)
    if(NOT qn_result EQUAL 0)
        message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()
    separate_arguments(qn_${kind} UNIX_COMMAND "${qn_flags}")
endforeach()

# _FORTIFY_SOURCE needs an optimised build; an unoptimised one would only warn about it.
set(qn_optimised $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
foreach(flag ${qn_CPPFLAGS})
    add_compile_options($<${qn_optimised}:${flag}>)
endforeach()
foreach(flag ${qn_CFLAGS})
    add_compile_options($<$<COMPILE_LANGUAGE:C>:${flag}>)
endforeach()
foreach(flag ${qn_CXXFLAGS})
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:${flag}>)
endforeach()
add_link_options(${qn_LDFLAGS})
message(STATUS "Debian build flags: ${qn_CPPFLAGS} ${qn_CXXFLAGS} ${qn_LDFLAGS}")
