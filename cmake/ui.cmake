# Compiles the page files into the program. Every file of ui/ is embedded as
# it stands, except sheet.js, which is bundled with its dependencies first.
# common.js keeps its ledger origin placeholder: the programs write the
# origin in when they start (src/page/page_files.cpp).
set(UI_FILES index.html style.css icon.svg common.js app.js book.js sheet.js
    rows.js ledger.js sound.js plan.js alerts.js field.js focus.js live.js switches.js store.js accept.js)
set(UI_STAGE ${CMAKE_BINARY_DIR}/ui)
set(UI_GENERATED_SOURCE ${CMAKE_BINARY_DIR}/generated/page_files.cpp)

if(NOT EXISTS ${CMAKE_SOURCE_DIR}/node_modules/.bin/esbuild)
  message(WARNING "node_modules is missing: run scripts/setup.sh, or the page's spreadsheet download will not load")
endif()

set(UI_STAGED)
foreach(name IN LISTS UI_FILES)
  if(name STREQUAL "sheet.js" AND EXISTS ${CMAKE_SOURCE_DIR}/node_modules/.bin/esbuild)
    add_custom_command(
      OUTPUT ${UI_STAGE}/${name}
      COMMAND ${CMAKE_SOURCE_DIR}/node_modules/.bin/esbuild ${CMAKE_SOURCE_DIR}/ui/${name}
              --bundle --format=esm --log-level=warning --outfile=${UI_STAGE}/${name}
      DEPENDS ${CMAKE_SOURCE_DIR}/ui/${name} ${CMAKE_SOURCE_DIR}/package-lock.json
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      COMMENT "Bundling ${name}")
  else()
    add_custom_command(
      OUTPUT ${UI_STAGE}/${name}
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/ui/${name} ${UI_STAGE}/${name}
      DEPENDS ${CMAKE_SOURCE_DIR}/ui/${name})
  endif()
  list(APPEND UI_STAGED ${UI_STAGE}/${name})
endforeach()

string(REPLACE ";" "|" UI_FILE_ARG "${UI_FILES}")
add_custom_command(
  OUTPUT ${UI_GENERATED_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DOUT=${UI_GENERATED_SOURCE} -DSTAGE=${UI_STAGE}
          "-DFILES=${UI_FILE_ARG}" -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
  DEPENDS ${UI_STAGED} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
  COMMENT "Embedding the page files"
  VERBATIM)
