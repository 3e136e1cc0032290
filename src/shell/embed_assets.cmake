# vexamora_embed_assets(TARGET <lib> DIR <pages folder> [NAME <identifier>] [QUALITY 0-11]
#                       [DEPENDS <targets or files>...])
# Builds a static library <lib> that holds every file under DIR Brotli-compressed, pulled into the
# program by the assembler (.incbin), with the path table and the script hashes of the pages.
# Code reaches it through #include "vexamora_assets/<identifier>.hpp" and
# vx::shell::embedded::<identifier>(); the identifier defaults to TARGET made a C identifier.
# DEPENDS names what produces DIR (a page build), since its files may not exist at configure time.
function(vexamora_embed_assets)
  cmake_parse_arguments(ARG "" "TARGET;DIR;NAME;QUALITY" "DEPENDS" ${ARGN})
  if(NOT ARG_TARGET OR NOT ARG_DIR)
    message(FATAL_ERROR "vexamora_embed_assets needs TARGET and DIR")
  endif()
  if(NOT ARG_NAME)
    string(MAKE_C_IDENTIFIER "${ARG_TARGET}" ARG_NAME)
  endif()
  if(NOT ARG_QUALITY)
    set(ARG_QUALITY 11)
  endif()
  get_filename_component(dir "${ARG_DIR}" ABSOLUTE)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}.assets")
  set(blob "${out}/${ARG_NAME}.blob")
  set(asm "${out}/${ARG_NAME}.S")
  set(obj "${out}/${ARG_NAME}_blob.o")
  set(table "${out}/${ARG_NAME}_table.cpp")
  set(header "${out}/include/vexamora_assets/${ARG_NAME}.hpp")
  # A folder that a build step fills is tracked through DEPENDS alone: its file names change
  # with every rebuild, so a list taken at configure time would name files that are gone.
  set(pages "")
  if(NOT ARG_DEPENDS)
    file(GLOB_RECURSE pages CONFIGURE_DEPENDS "${dir}/*")
  endif()

  add_custom_command(
    OUTPUT "${blob}" "${asm}" "${table}" "${header}"
    COMMAND vexamora-asset-gen --dir "${dir}" --out "${out}" --name "${ARG_NAME}"
            --quality "${ARG_QUALITY}"
    DEPENDS vexamora-asset-gen ${pages} ${ARG_DEPENDS}
    COMMENT "Embedding pages from ${dir}"
    VERBATIM)
  # Assembled by the C compiler driver directly, so no directory needs the ASM language enabled.
  add_custom_command(
    OUTPUT "${obj}"
    COMMAND "${CMAKE_C_COMPILER}" -c "${asm}" -o "${obj}"
    DEPENDS "${asm}" "${blob}"
    VERBATIM)
  set_source_files_properties("${obj}" PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)

  add_library(${ARG_TARGET} STATIC "${table}" "${header}" "${obj}")
  target_include_directories(${ARG_TARGET} PUBLIC "${out}/include")
  target_link_libraries(${ARG_TARGET} PUBLIC vexamora_shell_core)
endfunction()
