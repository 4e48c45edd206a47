# Each bad build setting stops the configure step with a message naming it
# (and, after a "|", saying why).
# Run: cmake -DSOURCE=<tree> -DWORK=<scratch folder> -P config_checks.cmake
set(cases
    "SABROOK_VERSION=0.1"
    "SABROOK_VERSION=0.1.7-beta"
    "SABROOK_IDENTIFIER=sabrook"
    "SABROOK_DESCRIPTION=say \"hi\""
    "SABROOK_DEFAULT_HUB_URL=ftp://hub.example"
    "SABROOK_DEFAULT_HUB_URL=https://hub.example:99999|invalid port number"
    "SABROOK_DEFAULT_HUB_URL=https://[zz]|invalid IPv6 address"
    "SABROOK_DEFAULT_HUB_URL=https://a..b|the host name has an empty label"
    "SABROOK_DEFAULT_HUB_URL=https://hub.example/app|has a path"
    "SABROOK_DEFAULT_HUB_URL=https://hub.example/?q=1|has a query or fragment"
    "SABROOK_DEFAULT_HUB_URL=https://hub.example/#top|has a query or fragment"
    "SABROOK_DEFAULT_HUB_URL=https://Hub.Example:443/|not written as the program writes it: https://hub.example"
    "SABROOK_UPDATE_FEED_URL=http://updates.example/updates/mac/latest.json"
    "SABROOK_UPDATE_FEED_URL=https://updates.example/latest.json?v=1"
    "SABROOK_UPDATE_FEED_URL=https://updates.example:99999/latest.json|invalid port number"
    "SABROOK_UPDATE_FEED_URL=https://a..b/latest.json|the host name has an empty label"
    "SABROOK_UPDATE_PUBLIC_KEY=not base64!"
    "SABROOK_UPDATE_PUBLIC_KEY=aGVsbG8gd29ybGQK"
    "SABROOK_UPDATE_EXTRA_CA=/no/such/ca.pem"
    "SABROOK_UPDATE_ARCH=x86-64"
    "SABROOK_USER_AGENT=two\nlines")
set(i 0)
foreach(case IN LISTS cases)
    string(REGEX MATCH "^[A-Z_]+" name "${case}")
    set(why "")
    if(case MATCHES "^([^|]*)[|](.*)$")
        set(case "${CMAKE_MATCH_1}")
        set(why "${CMAKE_MATCH_2}")
    endif()
    string(REPLACE "\\n" "\n" case "${case}")
    math(EXPR i "${i} + 1")
    file(REMOVE_RECURSE ${WORK}/case${i})
    execute_process(
        COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/case${i} "-D${case}"
                -DSABROOK_ADDRESS_CHECK_DIR=${WORK}/address-check
        RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    file(REMOVE_RECURSE ${WORK}/case${i})
    if(rc EQUAL 0)
        message(FATAL_ERROR "accepted: ${case}")
    endif()
    string(REGEX REPLACE "[ \n]+" " " err "${err}")
    if(NOT err MATCHES "${name}=")
        message(FATAL_ERROR "refused without naming ${name}: ${case}\n${err}")
    endif()
    string(FIND "${err}" "${why}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "refused without saying \"${why}\": ${case}\n${err}")
    endif()
endforeach()
message(STATUS "${i} bad settings refused")

# The feed's architecture follows the processor the build is for.
include(${SOURCE}/cmake/arch.cmake)
foreach(pair "x86_64=x86_64" "AMD64=x86_64" "aarch64=aarch64" "arm64=aarch64" "ARM64=aarch64"
        "i686=i686" "armv7l=armv7" "riscv64=riscv64")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 processor)
    list(GET pair 1 want)
    sabrook_feed_arch("${processor}" got)
    if(NOT got STREQUAL want)
        message(FATAL_ERROR "processor ${processor}: feed architecture ${got}, not ${want}")
    endif()
endforeach()
