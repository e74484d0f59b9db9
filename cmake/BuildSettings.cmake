# pellix_build_settings_header(FILE OUT): writes a C++ header defining
# pellix::apply_build_settings(Settings&) from a JSON object of settings.h members, each a string
# or an array of strings. A key that names no member fails the build where the header is used;
# a value of another type fails configuration here.
function(pellix_build_settings_header file out)
  file(READ "${file}" json)
  string(JSON count ERROR_VARIABLE error LENGTH "${json}")
  if(error)
    message(FATAL_ERROR "PELLIX_SETTINGS_FILE ${file}: ${error}")
  endif()
  set(body "")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    if(count EQUAL 0)
      break()
    endif()
    string(JSON key MEMBER "${json}" ${i})
    if(NOT key MATCHES "^[a-z][a-z0-9_]*$")
      message(FATAL_ERROR "PELLIX_SETTINGS_FILE ${file}: \"${key}\" is not a setting name")
    endif()
    string(JSON type TYPE "${json}" "${key}")
    if(type STREQUAL "STRING")
      string(JSON value GET "${json}" "${key}")
      string(APPEND body "  settings.${key} = R\"pellix(${value})pellix\";\n")
    elseif(type STREQUAL "ARRAY")
      string(JSON n LENGTH "${json}" "${key}")
      set(items "")
      if(n GREATER 0)
        math(EXPR n_last "${n} - 1")
        foreach(j RANGE ${n_last})
          string(JSON item_type TYPE "${json}" "${key}" ${j})
          if(NOT item_type STREQUAL "STRING")
            message(FATAL_ERROR "PELLIX_SETTINGS_FILE ${file}: ${key}[${j}] is not a string")
          endif()
          string(JSON item GET "${json}" "${key}" ${j})
          list(APPEND items "std::string(R\"pellix(${item})pellix\")")
        endforeach()
      endif()
      list(JOIN items ", " joined)
      string(APPEND body "  settings.${key} = {${joined}};\n")
    else()
      message(FATAL_ERROR "PELLIX_SETTINGS_FILE ${file}: ${key} is neither a string nor an array of strings")
    endif()
  endforeach()
  file(CONFIGURE OUTPUT "${out}" CONTENT "#pragma once
// Generated from ${file} when the build was configured; do not edit.
namespace pellix {
inline void apply_build_settings(Settings& settings) {
${body}}
}  // namespace pellix
" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
endfunction()

# pellix_build_settings_app_config(FILE DEFAULT OUT_VAR): the app-config.json an installation of
# this build gets: DEFAULT, or when FILE sets default_api_base_url, one naming that address
# (the installed app-config.json comes before the built-in address).
function(pellix_build_settings_app_config file default out_var)
  file(READ "${file}" json)
  string(JSON address ERROR_VARIABLE missing GET "${json}" default_api_base_url)
  if(missing)
    set(${out_var} "${default}" PARENT_SCOPE)
    return()
  endif()
  set(out "${CMAKE_BINARY_DIR}/generated/app-config.json")
  file(CONFIGURE OUTPUT "${out}" CONTENT "{\n  \"apiBaseUrl\": \"@address@\"\n}\n" @ONLY)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()
