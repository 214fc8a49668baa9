# Precompiled headers. Most of a build's time went into reading the same Qt headers again for
# every source, in every build tree. Each group of targets below gets those headers compiled once
# per tree, by a small donor library, and every target of the group reuses that one file.
#
# A precompiled header is only used when the macros it reads are defined the same way, and Qt's
# headers read the module macros (QT_TESTLIB_LIB, QT_GUI_LIB, ...): hence one group per set of Qt
# modules. A target that does not match is still built correctly from the headers themselves;
# -Winvalid-pch says so in the build's output.
#   core     the core's libraries, the simulator and the tools (QtCore, QtNetwork, QtSerialPort)
#   test     the tests of the core (and QtTest)
#   gui      the window's libraries and programs (and QtGui, QtWidgets)
#   guitest  the tests of the window (and QtTest)
# The fuzz targets themselves read their headers: clang refuses a precompiled header made with
# other flags, and they are built with -fsanitize=fuzzer while their libraries are not.
option(KVTX_PCH "Compile the common Qt and standard headers once per build tree" ON)
if(KVTX_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Winvalid-pch)
endif()

function(kvtx_pch_group group)
    if(NOT KVTX_PCH)
        return()
    endif()
    add_library(kvtx_pch_${group} STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/donor.cpp)
    target_link_libraries(kvtx_pch_${group} PUBLIC ${ARGN})
    target_precompile_headers(kvtx_pch_${group} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/${group}.h)
    set_target_properties(kvtx_pch_${group} PROPERTIES AUTOMOC OFF)
endfunction()

# kvtx_precompile(<group> <target>...): the targets reuse the group's precompiled headers.
function(kvtx_precompile group)
    if(NOT KVTX_PCH)
        return()
    endif()
    foreach(target ${ARGN})
        target_precompile_headers(${target} REUSE_FROM kvtx_pch_${group})
    endforeach()
endfunction()

# The groups of the tests are made in tests/: QtTest defines the folders of each test
# (QT_TESTCASE_BUILDDIR, QT_TESTCASE_SOURCEDIR), and its headers read them.
kvtx_pch_group(core Qt6::Core Qt6::Network Qt6::SerialPort)
if(KVTX_BUILD_GUI)
    kvtx_pch_group(gui Qt6::Core Qt6::Network Qt6::SerialPort Qt6::Gui Qt6::Widgets)
endif()
