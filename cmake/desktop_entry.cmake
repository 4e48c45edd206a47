# The desktop entry's Exec names the installed program by its absolute path,
# written when the copy is installed: a prefix that is not on PATH
# (/opt/sabrook, a folder in the user's home) still starts from the
# desktop's menus, and a self-update keeps the folder, so the path stays
# right (the updater points a release's entry at the copy it replaces).

# The Exec value that runs the program at `path`: quoted as desktop entries
# require when the path holds a reserved character, "%" doubled, then
# escaped as any string value of an entry.
function(sabrook_desktop_exec path out)
    set(v "${path}")
    string(REGEX MATCH "[ \t\n\"'\\\\><~|&;$*?#()`]" reserved "${v}")
    if(NOT reserved STREQUAL "")
        string(REPLACE "\\" "\\\\" v "${v}")
        string(REPLACE "\"" "\\\"" v "${v}")
        string(REPLACE "`" "\\`" v "${v}")
        string(REPLACE "$" "\\$" v "${v}")
        set(v "\"${v}\"")
    endif()
    string(REPLACE "%" "%%" v "${v}")
    string(REPLACE "\\" "\\\\" v "${v}")
    string(REPLACE "\n" "\\n" v "${v}")
    string(REPLACE "\t" "\\t" v "${v}")
    string(REPLACE "\r" "\\r" v "${v}")
    set(${out} "${v}" PARENT_SCOPE)
endfunction()

# Run by `cmake --install` (SABROOK_ENTRY_TEMPLATE and SABROOK_ENTRY_NAME set
# by the install code before it): writes the entry below the prefix the
# install goes to, Exec naming that prefix's program (DESTDIR, a package's
# staging folder, is not part of it).
if(DEFINED SABROOK_ENTRY_TEMPLATE)
    get_filename_component(sabrook_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
    sabrook_desktop_exec("${sabrook_prefix}/bin/sabrook" sabrook_exec)
    file(READ "${SABROOK_ENTRY_TEMPLATE}" sabrook_entry)
    string(REPLACE "@SABROOK_EXEC@" "${sabrook_exec}" sabrook_entry "${sabrook_entry}")
    set(sabrook_entry_file "${sabrook_prefix}/share/applications/${SABROOK_ENTRY_NAME}")
    message(STATUS "Installing: $ENV{DESTDIR}${sabrook_entry_file}")
    file(WRITE "$ENV{DESTDIR}${sabrook_entry_file}" "${sabrook_entry}")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${sabrook_entry_file}")
endif()
