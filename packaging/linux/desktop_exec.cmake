# desktop_exec_argument(OUT PATH): PATH as one argument of a desktop entry's Exec value.
# A path with a character the launcher's command line reserves (a prefix with a space)
# goes in double quotes, with ", `, $ and \ escaped inside them; a literal % is doubled;
# and the whole value then takes the entry's own string escapes, so a backslash in a
# quoted argument ends up as four.
function(desktop_exec_argument out path)
  set(arg "${path}")
  string(REGEX MATCH "[ \t\n\"'\\\\><~|&;$*?#()`]" reserved "${arg}")
  if(NOT reserved STREQUAL "")
    string(REPLACE "\\" "\\\\" arg "${arg}")
    string(REPLACE "\"" "\\\"" arg "${arg}")
    string(REPLACE "`" "\\`" arg "${arg}")
    string(REPLACE "$" "\\$" arg "${arg}")
    set(arg "\"${arg}\"")
  endif()
  string(REPLACE "%" "%%" arg "${arg}")
  string(REPLACE "\\" "\\\\" arg "${arg}")
  string(REPLACE "\n" "\\n" arg "${arg}")
  string(REPLACE "\t" "\\t" arg "${arg}")
  string(REPLACE "\r" "\\r" arg "${arg}")
  set(${out} "${arg}" PARENT_SCOPE)
endfunction()
