# `cmake --install` for the program: the binary, a desktop launcher, hicolor icons, an uninstall
# script, and the uninstall registration that the settings page's uninstall button looks up.
# Included once, after the `vexamora` target exists.
include(GNUInstallDirs)

set(VEXAMORA_REGISTRATION_SCOPE "auto" CACHE STRING
    "Where the install step registers the uninstaller: auto (system for /usr and /opt prefixes, else user), user, system or none")
set_property(CACHE VEXAMORA_REGISTRATION_SCOPE PROPERTY STRINGS auto user system none)

install(TARGETS vexamora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The web-process extension that carries raw-byte replies, where the program looks for it.
install(TARGETS vexamora_webext LIBRARY DESTINATION lib/vexamora/webext)

# Icons: the main page's when it ships them (<name>-<N>x<N>.png and favicon.svg), else our own.
set(_vx_root ${CMAKE_CURRENT_LIST_DIR}/../..)
set(_vx_svg ${CMAKE_CURRENT_LIST_DIR}/install/vexamora.svg)
foreach(_vx_dir IN ITEMS main-app/public main-app/icons)
  if(EXISTS ${_vx_root}/${_vx_dir}/favicon.svg)
    set(_vx_svg ${_vx_root}/${_vx_dir}/favicon.svg)
  endif()
  file(GLOB _vx_pngs ${_vx_root}/${_vx_dir}/*-*x*.png)
  foreach(_vx_png IN LISTS _vx_pngs)
    if(_vx_png MATCHES "-([0-9]+)x([0-9]+)\\.png$" AND CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2)
      install(FILES ${_vx_png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${CMAKE_MATCH_1}x${CMAKE_MATCH_1}/apps
              RENAME com.vexamora.app.png)
    endif()
  endforeach()
endforeach()
install(FILES ${_vx_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME com.vexamora.app.svg)

# The launcher, the uninstall script and the registration depend on the prefix given at install
# time, so they are written then.
install(CODE "
  set(VX_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(VX_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  set(VX_LIBEXECDIR \"${CMAKE_INSTALL_LIBEXECDIR}\")
  set(VX_STAGING \"${CMAKE_CURRENT_BINARY_DIR}/install-staging\")
  set(VX_VERSION \"${PROJECT_VERSION}\")
  set(VX_REGISTRATION_SCOPE \"${VEXAMORA_REGISTRATION_SCOPE}\")
")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install/register.cmake)
