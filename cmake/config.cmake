# The program's built-in configuration: every value is a cache variable,
# checked here at configure time, and all of them reach the code through one
# generated header, config.h (namespace config). Nothing else in the tree
# repeats them.

set(SABROOK_PRODUCT_NAME "Sabrook" CACHE STRING "Product name (windows, menus, notifications)")
set(SABROOK_IDENTIFIER "com.sabrook.desktop" CACHE STRING "Application identifier (per-user folder, desktop entry)")
set(SABROOK_PACKAGE_NAME "orvane-desktop" CACHE STRING "Package name (first part of the user agent)")
set(SABROOK_DESCRIPTION "Orvane desktop shell: hub window, tray, tus uploader and plugin bridge"
    CACHE STRING "One-line description")
set(SABROOK_USER_AGENT "" CACHE STRING "HTTP user agent; empty: package name/version")
set(SABROOK_DEFAULT_HUB_URL "https://hub.sabrook.app" CACHE STRING "Hub address used when none is configured")
set(SABROOK_UPDATE_FEED_URL "https://updates.sabrook.app/updates/linux/latest.json"
    CACHE STRING "Update feed address (https)")
# Releases are signed with the secret key of this public key; a build for
# other releases sets its own.
set(SABROOK_UPDATE_PUBLIC_KEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRkZDRjgyRTY4MkUxOUNBQwpSV1Nzbk9HQzVvTFAvMlQySTVybVFNZThtMWxsN0kydG9oUnIzMWpYZUx2ZVdhTUViUzF4MStmOAo="
    CACHE STRING "Update public key: standard Base64 of a minisign public-key file")
# The feed's name for the processor this build runs on: its platform keys
# ("linux-x86_64-app", "linux-x86_64") and the "{{arch}}" placeholder.
include(${CMAKE_CURRENT_LIST_DIR}/arch.cmake)
sabrook_feed_arch("${CMAKE_SYSTEM_PROCESSOR}" SABROOK_FEED_ARCH_DEFAULT)
set(SABROOK_UPDATE_ARCH "${SABROOK_FEED_ARCH_DEFAULT}"
    CACHE STRING "Architecture in the update feed's platform keys; default: from the build's processor")
set(SABROOK_UPDATE_EXTRA_CA "" CACHE FILEPATH "Extra CA bundle trusted by the updater (tests); empty: none")

function(sabrook_config_fail name why)
    message(FATAL_ERROR "${name}=\"${${name}}\": ${why}")
endfunction()

# Texts go into C++ string literals: no quote, backslash or control character.
string(ASCII 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 127
       sabrook_controls)
foreach(name SABROOK_PRODUCT_NAME SABROOK_IDENTIFIER SABROOK_PACKAGE_NAME SABROOK_DESCRIPTION
        SABROOK_USER_AGENT SABROOK_DEFAULT_HUB_URL SABROOK_UPDATE_FEED_URL
        SABROOK_UPDATE_PUBLIC_KEY SABROOK_UPDATE_EXTRA_CA)
    if("${${name}}" MATCHES "[\"\\${sabrook_controls}]")
        sabrook_config_fail(${name} "quotes, backslashes and control characters are not allowed")
    endif()
endforeach()

if(SABROOK_PRODUCT_NAME STREQUAL "")
    sabrook_config_fail(SABROOK_PRODUCT_NAME "empty")
endif()
if(NOT SABROOK_IDENTIFIER MATCHES "^[A-Za-z][A-Za-z0-9-]*(\\.[A-Za-z][A-Za-z0-9-]*)+$")
    sabrook_config_fail(SABROOK_IDENTIFIER "not a reverse domain name (com.example.app)")
endif()
if(NOT SABROOK_PACKAGE_NAME MATCHES "^[a-z0-9][a-z0-9._-]*$")
    sabrook_config_fail(SABROOK_PACKAGE_NAME "lower-case letters, digits, '.', '_' and '-' only")
endif()
if(SABROOK_USER_AGENT STREQUAL "")
    set(SABROOK_USER_AGENT_VALUE "${SABROOK_PACKAGE_NAME}/${SABROOK_VERSION}")
else()
    set(SABROOK_USER_AGENT_VALUE "${SABROOK_USER_AGENT}")
endif()
if(NOT SABROOK_USER_AGENT_VALUE MATCHES "^[!-~]([ -~]*[!-~])?$")
    sabrook_config_fail(SABROOK_USER_AGENT "printable ASCII only, no blank at either end")
endif()
if(NOT SABROOK_DEFAULT_HUB_URL MATCHES "^https?://[^/?#@ ]+(/[^ ]*)?$")
    sabrook_config_fail(SABROOK_DEFAULT_HUB_URL "not an http or https address")
endif()
if(NOT SABROOK_UPDATE_FEED_URL MATCHES "^https://[^/?#@ ]+/[^?# ]*$")
    sabrook_config_fail(SABROOK_UPDATE_FEED_URL
        "not an https address with a path (no user name, query or fragment)")
endif()

# The key: Base64 of the two lines minisign writes, a comment and the key
# line, which is the Base64 of "Ed", the 8-byte key id and the 32-byte key.
if(NOT SABROOK_UPDATE_PUBLIC_KEY MATCHES "^([A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/])+$"
   AND NOT SABROOK_UPDATE_PUBLIC_KEY MATCHES "^([A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/])*[A-Za-z0-9+/][A-Za-z0-9+/]([A-Za-z0-9+/]=|==)$")
    sabrook_config_fail(SABROOK_UPDATE_PUBLIC_KEY "not standard Base64")
endif()
find_program(SABROOK_BASE64 base64 REQUIRED)
execute_process(
    COMMAND ${CMAKE_COMMAND} -E echo_append "${SABROOK_UPDATE_PUBLIC_KEY}"
    COMMAND ${SABROOK_BASE64} -d
    OUTPUT_VARIABLE SABROOK_KEY_FILE RESULT_VARIABLE key_rc)
if(NOT key_rc EQUAL 0 OR NOT SABROOK_KEY_FILE MATCHES "^untrusted comment: [^\n]*\nRW[A-Za-z0-9+/]+\n?$")
    sabrook_config_fail(SABROOK_UPDATE_PUBLIC_KEY "does not decode to a minisign public-key file")
endif()
string(REGEX REPLACE "^[^\n]*\n(RW[A-Za-z0-9+/]+)\n?$" "\\1" SABROOK_KEY_LINE "${SABROOK_KEY_FILE}")
string(LENGTH "${SABROOK_KEY_LINE}" key_line_len)
if(NOT key_line_len EQUAL 56)
    sabrook_config_fail(SABROOK_UPDATE_PUBLIC_KEY "the key line is not an Ed25519 minisign key")
endif()
if(NOT SABROOK_UPDATE_ARCH MATCHES "^[a-z0-9_]+$")
    sabrook_config_fail(SABROOK_UPDATE_ARCH "lower-case letters, digits and '_' only")
endif()
if(NOT SABROOK_UPDATE_EXTRA_CA STREQUAL "" AND NOT EXISTS "${SABROOK_UPDATE_EXTRA_CA}")
    sabrook_config_fail(SABROOK_UPDATE_EXTRA_CA "no such file")
endif()

# The two addresses are checked by the program's own URL parser: a small
# tool built from src/url.cpp now (once per change of its sources) and run
# here, so an address the program would refuse (port 99999, "https://[zz]")
# or not keep as written never gets built in. See cmake/check_address.cpp.
find_package(ICU REQUIRED COMPONENTS uc)
# Where the tool is kept; tests that configure many trees share one.
if(NOT DEFINED SABROOK_ADDRESS_CHECK_DIR)
    set(SABROOK_ADDRESS_CHECK_DIR ${CMAKE_BINARY_DIR}/address-check)
endif()
set(address_check_dir ${SABROOK_ADDRESS_CHECK_DIR})
set(address_check ${address_check_dir}/check_address)
set(address_check_sources ${CMAKE_SOURCE_DIR}/cmake/check_address.cpp ${CMAKE_SOURCE_DIR}/src/url.cpp)
set(address_check_inputs ${CMAKE_CXX_COMPILER})
foreach(f IN LISTS address_check_sources ITEMS ${CMAKE_SOURCE_DIR}/src/url.h ${CMAKE_SOURCE_DIR}/src/result.h)
    file(SHA256 ${f} h)
    list(APPEND address_check_inputs ${h})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
endforeach()
string(SHA256 address_check_key "${address_check_inputs}")
set(address_check_stamp "")
if(EXISTS ${address_check_dir}/key)
    file(READ ${address_check_dir}/key address_check_stamp)
endif()
if(NOT EXISTS ${address_check} OR NOT address_check_stamp STREQUAL address_check_key)
    file(REMOVE_RECURSE ${address_check_dir})
    # Plain flags: the tool runs here, whatever sanitizers the build uses.
    try_compile(address_check_built ${address_check_dir}/build
        SOURCES ${address_check_sources}
        CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${CMAKE_SOURCE_DIR}/src" "-DCMAKE_CXX_FLAGS="
                    "-DCMAKE_EXE_LINKER_FLAGS="
        LINK_LIBRARIES ICU::uc
        CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF
        OUTPUT_VARIABLE address_check_log
        COPY_FILE ${address_check})
    if(NOT address_check_built)
        message(FATAL_ERROR "cannot build the address check (cmake/check_address.cpp):\n${address_check_log}")
    endif()
    file(REMOVE_RECURSE ${address_check_dir}/build)
    file(WRITE ${address_check_dir}/key "${address_check_key}")
endif()
foreach(check "SABROOK_DEFAULT_HUB_URL hub" "SABROOK_UPDATE_FEED_URL feed")
    separate_arguments(check)
    list(GET check 0 name)
    list(GET check 1 kind)
    execute_process(COMMAND ${address_check} ${kind} "${${name}}"
        RESULT_VARIABLE rc OUTPUT_VARIABLE why OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
        if(why STREQUAL "")
            set(why "the address check failed: ${rc}")
        endif()
        sabrook_config_fail(${name} "${why}")
    endif()
endforeach()

configure_file(${CMAKE_SOURCE_DIR}/cmake/config.h.in ${CMAKE_BINARY_DIR}/generated/config.h @ONLY)
