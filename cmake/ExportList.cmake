# Reads the names a module-definition (.def) file exports.
function(read_export_list def_file out_var)
  file(STRINGS ${def_file} lines)
  list(FILTER lines INCLUDE REGEX "^[ \t]+[A-Za-z_]")
  list(TRANSFORM lines STRIP)
  set(${out_var} ${lines} PARENT_SCOPE)
endfunction()
