# The edge's libraries and what each one builds on. A library may link and include the libraries it
# names here and what those build on, and nothing else; the edge_layers test holds the build to it.
# MC_USES_<x> passes on to x's users (x's headers show it); MC_USES_PRIVATELY_<x> is x's own
# business, as a PRIVATE link, and passes on to nobody. A new dependency is a decision: make it here
# first, where the whole graph can be seen.
#
# Bottom: what every layer may use.
set(MC_USES_common "")
set(MC_USES_metrics common)
# yaml-cpp, and the YAML document and the table of settings on it, serve the readers of the
# configuration, which sit in the layers that own their sections and in webtransport_config, never
# in the QUIC code.
set(MC_USES_yaml "")
set(MC_USES_yaml_document common yaml)
set(MC_USES_settings common yaml)
# The log reads its own section at start: the bottom cannot wait for an upper layer to be told.
set(MC_USES_debug_logging common)
set(MC_USES_PRIVATELY_debug_logging yaml_document settings)
set(MC_USES_registration common)
# The channel authorizations: written by the Authorization Manager's side, read by the relay.
set(MC_USES_authorizations common)
# Transport: the interface the relay is written against, and its QUIC implementation, which knows
# nothing of the relay, the registration record or the configuration file.
set(MC_USES_transport common)
set(MC_USES_webtransport transport metrics debug_logging)
# The WebTransport server's configuration built from the registration record and the YAML.
set(MC_USES_webtransport_config webtransport registration)
set(MC_USES_PRIVATELY_webtransport_config yaml_document settings debug_logging)
set(MC_USES_relay transport authorizations metrics debug_logging)
set(MC_USES_auth_manager registration authorizations metrics debug_logging)
set(MC_USES_relay_services relay auth_manager)
set(MC_USES_PRIVATELY_relay_services yaml_document settings)
set(MC_USES_status relay debug_logging)
set(MC_USES_monitoring relay webtransport)
set(MC_USES_PRIVATELY_monitoring yaml_document settings)
set(MC_USES_config_check common)
set(MC_USES_PRIVATELY_config_check webtransport_config relay_services monitoring yaml_document settings)

# Libraries from outside that count as one of the layers above, by the name they are linked with
# and the folder their headers are included from: only who may use that layer may use them.
set(MC_EXTERNAL "yaml-cpp=yaml")

# Records each library's links and sources for the edge_layers test. Call it once every library is
# defined.
function(mc_record_layers out_file)
  set(text "set(MC_EDGE_SRC \"${MC_EDGE_SRC}\")\n")
  string(APPEND text "set(MC_EXTERNAL \"${MC_EXTERNAL}\")\n")
  set(names "")
  get_cmake_property(variables VARIABLES)
  foreach(variable IN LISTS variables)
    if(variable MATCHES "^MC_USES_(.+)$" AND NOT variable MATCHES "^MC_USES_PRIVATELY_")
      string(REGEX REPLACE "^MC_USES_" "" name ${variable})
      list(APPEND names ${name})
      string(APPEND text "set(MC_USES_${name} \"${${variable}}\")\n")
      string(APPEND text "set(MC_USES_PRIVATELY_${name} \"${MC_USES_PRIVATELY_${name}}\")\n")
      if(NOT TARGET mce_${name})
        continue()
      endif()
      get_target_property(type mce_${name} TYPE)
      set(links "")
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(links mce_${name} LINK_LIBRARIES)
        get_target_property(sources mce_${name} SOURCES)
        get_target_property(dir mce_${name} SOURCE_DIR)
        set(paths "")
        foreach(source IN LISTS sources)
          list(APPEND paths ${dir}/${source})
        endforeach()
        string(APPEND text "set(MC_SOURCES_${name} \"${paths}\")\n")
      endif()
      get_target_property(interface_links mce_${name} INTERFACE_LINK_LIBRARIES)
      foreach(list_name links interface_links)
        if(NOT ${list_name})
          set(${list_name} "")
        endif()
      endforeach()
      set(all ${links} ${interface_links})
      list(TRANSFORM all REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1")
      list(REMOVE_DUPLICATES all)
      string(APPEND text "set(MC_LINKS_${name} \"${all}\")\n")
    endif()
  endforeach()
  string(APPEND text "set(MC_LAYER_NAMES \"${names}\")\n")
  # Every library built from src/ must have its line above.
  set(undeclared "")
  get_directory_property(subdirectories DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    if(NOT subdirectory MATCHES "^${MC_EDGE_SRC}/")
      continue()
    endif()
    get_directory_property(targets DIRECTORY ${subdirectory} BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      set(declared FALSE)
      if(target MATCHES "^mce_(.+)$")
        if(DEFINED MC_USES_${CMAKE_MATCH_1})
          set(declared TRUE)
        endif()
      endif()
      if(NOT declared)
        list(APPEND undeclared ${target})
      endif()
    endforeach()
  endforeach()
  string(APPEND text "set(MC_UNDECLARED \"${undeclared}\")\n")
  file(WRITE ${out_file} "${text}")
endfunction()
