# Runs inside `cmake --install` before anything is installed: notes which of the install's folders
# are not there yet, so the uninstall script removes the folders the install made and no other.
# Folders that an earlier install into the same prefix made stay counted (the earlier uninstall
# script lists them).

# Appends `path` and each of its parents below `top` that do not exist yet to `out`. They are
# looked for under DESTDIR, or under the fourth argument when one is given.
function(vx_missing_folders out path top)
  set(root "$ENV{DESTDIR}")
  if(ARGC GREATER 3)
    set(root "${ARGV3}")
  endif()
  set(missing ${${out}})
  string(FIND "${path}" "${top}/" at)
  while(at EQUAL 0 AND NOT path STREQUAL "${top}/")
    if(NOT IS_DIRECTORY "${root}${path}")
      list(APPEND missing "${path}")
    endif()
    get_filename_component(path "${path}" DIRECTORY)
    string(FIND "${path}" "${top}/" at)
  endwhile()
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()

string(REGEX REPLACE "/+$" "" VX_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(VX_MADE_FOLDERS "")
foreach(destination IN LISTS VX_DESTINATIONS)
  if(NOT IS_ABSOLUTE "${destination}")
    vx_missing_folders(VX_MADE_FOLDERS "${VX_PREFIX}/${destination}" "${VX_PREFIX}")
  endif()
endforeach()

set(previous "$ENV{DESTDIR}${VX_PREFIX}/${VX_LIBEXECDIR}/vexamora/uninstall")
if(EXISTS "${previous}")
  file(STRINGS "${previous}" lines REGEX "^# folder: ")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^# folder: " "" folder "${line}")
    list(APPEND VX_MADE_FOLDERS "${folder}")
  endforeach()
endif()
list(REMOVE_DUPLICATES VX_MADE_FOLDERS)
