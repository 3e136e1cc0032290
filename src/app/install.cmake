# `cmake --install` for the program: the binary, the web-process extension, a desktop launcher,
# hicolor icons, an uninstall script, and the uninstall registration that the settings page's
# uninstall button looks up. Included once, after the `vexamora` target exists.
include(GNUInstallDirs)

set(VEXAMORA_REGISTRATION_SCOPE "auto" CACHE STRING
    "Where the install step registers the uninstaller: auto (system for /usr and /opt prefixes, else user), user, system or none")
set_property(CACHE VEXAMORA_REGISTRATION_SCOPE PROPERTY STRINGS auto user system none)

# Icons: the main page's when it ships them (<name>-<N>x<N>.png and favicon.svg), else our own.
set(_vx_root ${CMAKE_CURRENT_LIST_DIR}/../..)
set(_vx_svg ${CMAKE_CURRENT_LIST_DIR}/install/vexamora.svg)
set(_vx_png_files "")
set(_vx_png_sizes "")
foreach(_vx_dir IN ITEMS main-app/public main-app/icons)
  if(EXISTS ${_vx_root}/${_vx_dir}/favicon.svg)
    set(_vx_svg ${_vx_root}/${_vx_dir}/favicon.svg)
  endif()
  file(GLOB _vx_pngs ${_vx_root}/${_vx_dir}/*-*x*.png)
  foreach(_vx_png IN LISTS _vx_pngs)
    if(_vx_png MATCHES "-([0-9]+)x([0-9]+)\\.png$" AND CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2)
      list(APPEND _vx_png_files ${_vx_png})
      list(APPEND _vx_png_sizes ${CMAKE_MATCH_1})
    endif()
  endforeach()
endforeach()

# Every folder the install puts files in, relative to the prefix: the uninstaller removes those
# of them (and of their parents) that the install made.
set(_vx_destinations ${CMAKE_INSTALL_BINDIR} lib/vexamora/webext ${CMAKE_INSTALL_DATADIR}/applications
    ${CMAKE_INSTALL_LIBEXECDIR}/vexamora ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
    ${CMAKE_INSTALL_DATADIR}/vexamora/python/scripts)
foreach(_vx_size IN LISTS _vx_png_sizes)
  list(APPEND _vx_destinations ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_vx_size}x${_vx_size}/apps)
endforeach()

# Settings for the install-time scripts, and the folders there before anything is installed.
install(CODE "
  set(VX_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(VX_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  set(VX_LIBEXECDIR \"${CMAKE_INSTALL_LIBEXECDIR}\")
  set(VX_DESTINATIONS \"${_vx_destinations}\")
  set(VX_STAGING \"${CMAKE_CURRENT_BINARY_DIR}/install-staging\")
  set(VX_VERSION \"${PROJECT_VERSION}\")
  set(VX_REGISTRATION_SCOPE \"${VEXAMORA_REGISTRATION_SCOPE}\")
")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install/folders.cmake)

install(TARGETS vexamora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The web-process extension that carries raw-byte replies, where the program looks for it.
install(TARGETS vexamora_webext LIBRARY DESTINATION lib/vexamora/webext)
# The capture scripts, where the program looks for them: ../share/vexamora from its own folder.
install(FILES ${_vx_root}/python/scripts/screenshot.py ${_vx_root}/python/scripts/multi_monitor_screenshot.py
        DESTINATION ${CMAKE_INSTALL_DATADIR}/vexamora/python/scripts)
foreach(_vx_png _vx_size IN ZIP_LISTS _vx_png_files _vx_png_sizes)
  install(FILES ${_vx_png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_vx_size}x${_vx_size}/apps
          RENAME com.vexamora.app.png)
endforeach()
install(FILES ${_vx_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME com.vexamora.app.svg)

# The launcher, the uninstall script and the registration depend on the prefix given at install
# time, so they are written then.
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install/register.cmake)
