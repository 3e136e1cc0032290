# The pages: built with npm (Vite) into <build>/pages on every build where their sources changed,
# and handed to the shell, which embeds that folder (VEXAMORA_PAGES_DIR) into the program and the
# asset test server. Include before src/shell.
option(VEXAMORA_BUILD_PAGES "Build the pages with npm and embed them (OFF: the fixture pages)" ON)
if(NOT VEXAMORA_BUILD_PAGES)
  return()
endif()

find_program(VEXAMORA_NPM npm REQUIRED)
# The pages' built-in service address; the same setting as the shell's.
set(VEXAMORA_SERVICE_URL "http://127.0.0.1:8000" CACHE STRING "Origin of the web service")
set(VEXAMORA_PAGE_REPORTING_DSN "" CACHE STRING "Error-reporting address of the pages (empty: inert)")
set(VEXAMORA_PAGE_ANALYTICS_KEY "" CACHE STRING "Product-analytics project key (empty: inert)")

set(_pages_out "${CMAKE_BINARY_DIR}/pages")
set(_pages_stamp "${CMAKE_BINARY_DIR}/pages.stamp")
set(_npm_stamp "${CMAKE_BINARY_DIR}/pages-npm.stamp")

file(GLOB_RECURSE _page_sources CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/pages/*" "${PROJECT_SOURCE_DIR}/main-app/*"
  "${PROJECT_SOURCE_DIR}/area-overlay/*" "${PROJECT_SOURCE_DIR}/full-overlay/*"
  "${PROJECT_SOURCE_DIR}/screenshot-editor/*" "${PROJECT_SOURCE_DIR}/compare-widget/*"
  "${PROJECT_SOURCE_DIR}/text-assistant/*")
list(FILTER _page_sources EXCLUDE REGEX "/(dist|node_modules)/")

add_custom_command(
  OUTPUT "${_npm_stamp}"
  COMMAND sh "${PROJECT_SOURCE_DIR}/pages/ensure-packages.sh"
  COMMAND "${CMAKE_COMMAND}" -E touch "${_npm_stamp}"
  DEPENDS "${PROJECT_SOURCE_DIR}/package-lock.json" "${PROJECT_SOURCE_DIR}/package.json"
  COMMENT "Installing page packages"
  VERBATIM)
add_custom_command(
  OUTPUT "${_pages_stamp}"
  COMMAND "${CMAKE_COMMAND}" -E env
          "VITE_VEXAMORA_SERVICE_URL=${VEXAMORA_SERVICE_URL}"
          "VITE_VEXAMORA_REPORTING_DSN=${VEXAMORA_PAGE_REPORTING_DSN}"
          "VITE_VEXAMORA_ANALYTICS_KEY=${VEXAMORA_PAGE_ANALYTICS_KEY}"
          "${VEXAMORA_NPM}" run --silent build -- "${_pages_out}"
  COMMAND "${CMAKE_COMMAND}" -E touch "${_pages_stamp}"
  DEPENDS ${_page_sources} "${_npm_stamp}"
  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
  COMMENT "Building the pages"
  VERBATIM)
add_custom_target(vexamora_page_build DEPENDS "${_pages_stamp}")

# Read by src/shell: the folder to embed, and what must run (and has run) before it is read.
set(VEXAMORA_PAGES_DIR "${_pages_out}")
set(VEXAMORA_PAGES_DEPENDS vexamora_page_build "${_pages_stamp}")
