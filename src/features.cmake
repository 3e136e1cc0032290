# The native core: one folder per feature, all in one library that the program links.
set(VEXAMORA_FEATURE_DIRS lib platform auth tokens tray screenshot watermark hotkey text_assistant tracker updater)
set(VEXAMORA_CORE_SOURCES "")
foreach(dir IN LISTS VEXAMORA_FEATURE_DIRS)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${dir}/*.cpp)
  list(APPEND VEXAMORA_CORE_SOURCES ${found})
endforeach()

add_library(vexamora_core STATIC ${VEXAMORA_CORE_SOURCES})
target_include_directories(vexamora_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vexamora_core PUBLIC vexamora_shell_core vexamora_support)
# The tray speaks D-Bus through GDBus.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(vexamora_core PUBLIC PkgConfig::GIO)
# The updater checks package signatures with libsodium.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_link_libraries(vexamora_core PRIVATE PkgConfig::SODIUM)
# The device identifier is a SHA-256 digest.
pkg_check_modules(CORE_CRYPTO REQUIRED IMPORTED_TARGET libcrypto)
target_link_libraries(vexamora_core PRIVATE PkgConfig::CORE_CRYPTO)

# The screen layer reads monitors and pixels over its own XCB connection.
pkg_check_modules(SCREEN_XCB REQUIRED IMPORTED_TARGET xcb xcb-randr xcb-shm xcb-xinerama)
target_link_libraries(vexamora_core PRIVATE PkgConfig::SCREEN_XCB)
# Global hotkeys grab keys over their own XCB connection.
pkg_check_modules(HOTKEY_XCB REQUIRED IMPORTED_TARGET xcb xcb-keysyms xcb-xkb)
target_link_libraries(vexamora_core PRIVATE PkgConfig::HOTKEY_XCB)
# Input state, activity wake-ups (XInput2 raw events) and simulated keys, the foreground window and
# selections, each on its own XCB connection.
pkg_check_modules(DESKTOP_XCB REQUIRED IMPORTED_TARGET xcb xcb-keysyms xcb-xtest xcb-xfixes xcb-res xcb-xinput)
target_link_libraries(vexamora_core PRIVATE PkgConfig::DESKTOP_XCB)
# The accessibility layer speaks AT-SPI over GDBus; it takes only the state and role numbers from
# libatspi's headers, so the library is not linked.
pkg_check_modules(A11Y_ATSPI REQUIRED atspi-2)
target_include_directories(vexamora_core SYSTEM PRIVATE ${A11Y_ATSPI_INCLUDE_DIRS})

# A program run from its build tree takes the capture scripts from the sources.
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/screenshot/capture_scripts.cpp TARGET_DIRECTORY vexamora_core
  PROPERTIES COMPILE_DEFINITIONS "VEXAMORA_BUILD_TREE_DIR=\"${CMAKE_BINARY_DIR}\";VEXAMORA_SOURCE_SCRIPTS_DIR=\"${PROJECT_SOURCE_DIR}/python/scripts\"")

# Hosts watermark pictures may be fetched from: the service's web domain, its storage host and
# the object-storage provider's public-bucket domain (with its leading dot).
set(VEXAMORA_IMAGE_WEB_HOST "vexamora.com" CACHE STRING "Watermark picture host: the service's web domain")
set(VEXAMORA_IMAGE_STORAGE_HOST "storage.vexamora.com" CACHE STRING "Watermark picture host: the service's storage host")
set(VEXAMORA_IMAGE_HOST_SUFFIX ".r2.dev" CACHE STRING "Watermark picture hosts: public-bucket domain suffix")
set_property(SOURCE ${PROJECT_SOURCE_DIR}/src/watermark/services.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  VEXAMORA_IMAGE_WEB_HOST="${VEXAMORA_IMAGE_WEB_HOST}"
  VEXAMORA_IMAGE_STORAGE_HOST="${VEXAMORA_IMAGE_STORAGE_HOST}"
  VEXAMORA_IMAGE_HOST_SUFFIX="${VEXAMORA_IMAGE_HOST_SUFFIX}")

# The in-memory shell that unit tests drive the core with.
add_library(vexamora_shell_fake STATIC ${PROJECT_SOURCE_DIR}/src/shell/fake_app.cpp)
target_link_libraries(vexamora_shell_fake PUBLIC vexamora_shell_core)

# The tracker's upload queue is an SQLite file; its failure step lower-cases error texts with ICU.
pkg_check_modules(TRACKER_SQLITE REQUIRED IMPORTED_TARGET sqlite3 icu-uc)
target_link_libraries(vexamora_core PRIVATE PkgConfig::TRACKER_SQLITE)
