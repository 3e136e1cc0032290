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
Terminal=false
Categories=Utility;
")
file(INSTALL DESTINATION "${prefix}/${VX_DATADIR}/applications" TYPE FILE FILES "${VX_STAGING}/com.vexamora.app.desktop")

# The uninstall script removes what this step installed, the registration and the user's
# start-at-login entry; the user's data folder is left in place.
set(icons "")
file(GLOB_RECURSE found LIST_DIRECTORIES false "$ENV{DESTDIR}${prefix}/${VX_DATADIR}/icons/hicolor/*/apps/com.vexamora.app.*")
foreach(f IN LISTS found)
  string(LENGTH "$ENV{DESTDIR}" staged)
  string(SUBSTRING "${f}" ${staged} -1 f)
  list(APPEND icons "${f}")
endforeach()
set(script "#!/bin/sh\n# Removes Vexamora as installed under ${prefix}.\nset -u\n")
foreach(f IN ITEMS "${program}" "${launcher}" ${icons} "${registration}" "${uninstaller}")
  if(NOT f STREQUAL "")
    vx_shell_quote(q "${f}")
    string(APPEND script "rm -f -- ${q}\n")
  endif()
endforeach()
vx_shell_quote(q "${prefix}/${VX_LIBEXECDIR}/vexamora")
string(APPEND script "rmdir -- ${q} 2>/dev/null\n")
string(APPEND script [=[
config="${XDG_CONFIG_HOME:-}"
case "$config" in /*) ;; *) config="${HOME:-}/.config" ;; esac
rm -f -- "$config/autostart/com.vexamora.app.desktop"
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$(dirname -- ]=])
vx_shell_quote(q "${launcher}")
string(APPEND script "${q})\" 2>/dev/null\nfi\nexit 0\n")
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
