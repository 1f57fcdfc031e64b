include_guard(GLOBAL)

# corvane_embed_tree(<target> <function> <folder>)
#
# Compiles every file below <folder> into <target> as one read-only tree, returned by
# `const corvane::templates::Entry& corvane::templates::<function>()` (declare it next to the other
# trees in src/templates/embedded.h). The files are data, so they are collected by a recursive
# glob: adding or removing one re-runs the configure step, editing one regenerates the tree.
function(corvane_embed_tree target function folder)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EmbedTree.cmake")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded_${function}.cc")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DFOLDER=${folder}" "-DFUNCTION=${function}" "-DOUTPUT=${output}"
            -P "${script}"
    DEPENDS ${files} "${script}"
    COMMENT "Embedding ${folder}"
    VERBATIM)
  # The rule of a custom command only reaches targets of its own directory; the target below
  # carries it to <target>, which may live elsewhere.
  add_custom_target(corvane_embed_${function} DEPENDS "${output}")
  add_dependencies(${target} corvane_embed_${function})
  target_sources(${target} PRIVATE "${output}")
endfunction()
