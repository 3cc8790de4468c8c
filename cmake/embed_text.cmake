# embed_text(<var-name> <input> <output.cpp>)
#
# Writes, at build time, a C++ file that holds the text of <input> as
#   extern const std::string_view <var-name>;
# (a qualified name such as shell::kBridgeScriptSource defines it in that namespace), and
# writes it again whenever <input> changes. List <output.cpp> among a target's sources; code
# that uses the text declares the same `extern const std::string_view <var-name>;`.
#
# The text goes in as raw string literals of at most 8000 bytes each, adjacent ones joined by the
# compiler, so no compiler's limit on the length of one literal is reached. It is kept byte for
# byte but for its line ends, which CMake reads as "\n" whether they were written "\r\n" or "\n"
# (a checkout of either kind makes the same program). A text that no raw literal can hold (one
# with `)embed_text"`, or a line that ends in a backslash and blanks) stops the build.
#
# The same file is the script that writes the C++ file (cmake -P, with EMBED_TEXT_NAME,
# EMBED_TEXT_INPUT and EMBED_TEXT_OUTPUT set).

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED EMBED_TEXT_OUTPUT)
  set(delimiter "embed_text")
  file(READ "${EMBED_TEXT_INPUT}" text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "embed_text: ${EMBED_TEXT_INPUT} holds \")${delimiter}\"\", which would end the literal")
  endif()
  # A backslash, blanks and the line's end read as a line splice, whose blanks a raw literal
  # does not get back.
  string(REGEX MATCH "\\\\[ \t]+\n" splice "${text}")
  if(splice)
    message(FATAL_ERROR "embed_text: ${EMBED_TEXT_INPUT} ends a line with a backslash and blanks, which would be lost")
  endif()
  string(REGEX MATCH "^(.*)::([^:]+)$" qualified "${EMBED_TEXT_NAME}")
  if(qualified)
    set(open "namespace ${CMAKE_MATCH_1} {\n")
    set(close "}  // namespace ${CMAKE_MATCH_1}\n")
    set(name "${CMAKE_MATCH_2}")
  else()
    set(open "")
    set(close "")
    set(name "${EMBED_TEXT_NAME}")
  endif()
  set(literals "")
  string(LENGTH "${text}" length)
  set(at 0)
  while(at LESS length)
    string(SUBSTRING "${text}" ${at} 8000 piece)
    # A compiler reads a carriage return before a line feed as part of the line's end, inside a
    # raw literal too: each goes in as an escape of its own between raw pieces.
    string(REPLACE "\r" ")${delimiter}\" \"\\r\" R\"${delimiter}(" piece "${piece}")
    string(APPEND literals "\nR\"${delimiter}(${piece})${delimiter}\"")
    math(EXPR at "${at} + 8000")
  endwhile()
  if(literals STREQUAL "")
    set(literals "\"\"")
  endif()
  get_filename_component(input_name "${EMBED_TEXT_INPUT}" NAME)
  file(WRITE "${EMBED_TEXT_OUTPUT}.tmp"
    "// Generated from ${input_name} by cmake/embed_text.cmake; edit that file, not this one.\n"
    "#include <string_view>\n\n"
    "${open}"
    "extern const std::string_view ${name};\n"
    "const std::string_view ${name} = ${literals};\n"
    "${close}")
  file(RENAME "${EMBED_TEXT_OUTPUT}.tmp" "${EMBED_TEXT_OUTPUT}")
  return()
endif()

set_property(GLOBAL PROPERTY EMBED_TEXT_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(embed_text name input output)
  get_property(script GLOBAL PROPERTY EMBED_TEXT_SCRIPT)
  get_filename_component(input "${input}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(output "${output}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  get_filename_component(folder "${output}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DEMBED_TEXT_NAME=${name}" "-DEMBED_TEXT_INPUT=${input}"
            "-DEMBED_TEXT_OUTPUT=${output}" -P "${script}"
    DEPENDS "${input}" "${script}"
    COMMENT "Embedding ${input}"
    VERBATIM)
endfunction()
