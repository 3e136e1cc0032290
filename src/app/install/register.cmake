# Runs inside `cmake --install`: writes the launcher and the uninstall script for the prefix in
# use, then records the uninstaller in the registry store (the same key and value the program
# reads). DESTDIR is honoured for files under the prefix and for the system registry.

function(vx_shell_quote out text)  # single-quoted for /bin/sh
  string(REPLACE "'" "'\\''" text "${text}")
  set(${out} "'${text}'" PARENT_SCOPE)
endfunction()

function(vx_exec_quote out text)  # one Exec argument, then escaped as a desktop-file string
  if(text MATCHES "[ \t\n\"'\\\\><~|&;$*?#()`]")
    string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" text "${text}")
    set(text "\"${text}\"")
  endif()
  string(REPLACE "%" "%%" text "${text}")
  string(REPLACE "\\" "\\\\" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(vx_json_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix MATCHES "[\n\r]")
  message(FATAL_ERROR "the install prefix must not contain line breaks")
endif()
set(program "${prefix}/${VX_BINDIR}/vexamora")
set(launcher "${prefix}/${VX_DATADIR}/applications/com.vexamora.app.desktop")
set(uninstaller "${prefix}/${VX_LIBEXECDIR}/vexamora/uninstall")

# Registration scope and file.
set(scope "${VX_REGISTRATION_SCOPE}")
if(scope STREQUAL "auto")
  if(prefix MATCHES "^/(usr|opt)(/|$)")
    set(scope system)
  else()
    set(scope user)
  endif()
endif()
set(key_path "software/microsoft/windows/currentversion/uninstall/vexamora.json")
set(registration "")
if(scope STREQUAL "system")
  set(registration_top "/etc")
  set(registration "/etc/vexamora/registry/${key_path}")
  set(registration_written "$ENV{DESTDIR}${registration}")
elseif(scope STREQUAL "user")
  if(IS_ABSOLUTE "$ENV{XDG_CONFIG_HOME}")
    set(config "$ENV{XDG_CONFIG_HOME}")
  elseif(NOT "$ENV{HOME}" STREQUAL "")
    set(config "$ENV{HOME}/.config")
  else()
    message(FATAL_ERROR "cannot register the uninstaller: neither XDG_CONFIG_HOME nor HOME is set")
  endif()
  string(REGEX REPLACE "/+$" "" config "${config}")
  set(registration_top "${config}")
  set(registration "${config}/com.vexamora.app/registry/${key_path}")
  set(registration_written "${registration}")
elseif(NOT scope STREQUAL "none")
  message(FATAL_ERROR "VEXAMORA_REGISTRATION_SCOPE must be auto, user, system or none")
endif()

# The launcher.
vx_exec_quote(exec "${program}")
file(WRITE "${VX_STAGING}/com.vexamora.app.desktop"
"[Desktop Entry]
Type=Application
Version=1.5
Name=Vexamora
Comment=Desktop assistant
Exec=${exec}
Icon=com.vexamora.app
StartupWMClass=com.vexamora.app
Terminal=false
Categories=Utility;
")
file(INSTALL DESTINATION "${prefix}/${VX_DATADIR}/applications" TYPE FILE FILES "${VX_STAGING}/com.vexamora.app.desktop")

# The uninstall script removes every file this install wrote, the registration and the user's
# start-at-login entry, then the folders the install made once they are empty; the user's data
# folder is left in place.
set(files ${CMAKE_INSTALL_MANIFEST_FILES} "${program}" "${launcher}" "${uninstaller}")
file(GLOB_RECURSE found LIST_DIRECTORIES false "$ENV{DESTDIR}${prefix}/${VX_DATADIR}/icons/hicolor/*/apps/com.vexamora.app.*")
string(LENGTH "$ENV{DESTDIR}" staged)
foreach(f IN LISTS found)
  string(SUBSTRING "${f}" ${staged} -1 f)
  list(APPEND files "${f}")
endforeach()
set(folders ${VX_MADE_FOLDERS})
if(registration)
  list(APPEND files "${registration}")
  # The registration's folders, as far as this install makes them (its registry may hold more).
  get_filename_component(key_dir "${registration}" DIRECTORY)
  string(REPLACE "${registration}" "" registration_root "${registration_written}")
  vx_missing_folders(folders "${key_dir}" "${registration_top}" "${registration_root}")
endif()
list(REMOVE_DUPLICATES files)
list(REMOVE_DUPLICATES folders)
# Deepest first: a folder sorts after each of its parents.
list(SORT folders)
list(REVERSE folders)

set(script "#!/bin/sh\n# Removes Vexamora as installed under ${prefix}.\nset -u\n")
foreach(folder IN LISTS folders)
  string(APPEND script "# folder: ${folder}\n")
endforeach()
foreach(f IN LISTS files)
  vx_shell_quote(q "${f}")
  string(APPEND script "rm -f -- ${q}\n")
endforeach()
string(APPEND script [=[
config="${XDG_CONFIG_HOME:-}"
case "$config" in /*) ;; *) config="${HOME:-}/.config" ;; esac
rm -f -- "$config/autostart/com.vexamora.app.desktop"
]=])
vx_shell_quote(q "${prefix}/${VX_DATADIR}/applications")
string(APPEND script "applications=${q}\n")
string(APPEND script [=[
# Only a database that is there already needs to forget the launcher.
if [ -f "$applications/mimeinfo.cache" ] && command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$applications" 2>/dev/null
fi
]=])
foreach(folder IN LISTS folders)
  vx_shell_quote(q "${folder}")
  string(APPEND script "rmdir -- ${q} 2>/dev/null\n")
endforeach()
string(APPEND script "exit 0\n")
file(WRITE "${VX_STAGING}/uninstall" "${script}")
file(INSTALL DESTINATION "${prefix}/${VX_LIBEXECDIR}/vexamora" TYPE PROGRAM FILES "${VX_STAGING}/uninstall")

# The registration: quoted like an installer's UninstallString, so a path with spaces is one path.
if(registration)
  vx_json_string(command "\"${uninstaller}\"")
  vx_json_string(location "${prefix}")
  get_filename_component(key_dir "${registration_written}" DIRECTORY)
  file(MAKE_DIRECTORY "${key_dir}")
  file(WRITE "${registration_written}"
"{
  \"UninstallString\": {\"type\": \"REG_SZ\", \"data\": ${command}},
  \"DisplayName\": {\"type\": \"REG_SZ\", \"data\": \"Vexamora\"},
  \"DisplayVersion\": {\"type\": \"REG_SZ\", \"data\": \"${VX_VERSION}\"},
  \"InstallLocation\": {\"type\": \"REG_SZ\", \"data\": ${location}}
}
")
  file(CHMOD "${registration_written}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  message(STATUS "Registered the uninstaller: ${registration_written}")
endif()
