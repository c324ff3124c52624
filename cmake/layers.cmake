# The layers held by the link graph: a library target never links, directly or through
# another of ours, a target above its layer. scripts/check-layers.sh holds the same
# arrows over the #include lines. Included after every component is defined.

# The targets one target links, ours and imported, followed through our own libraries.
function(lumetra_linked_closure target out_var)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue t)
    foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(libs ${t} ${prop})
      if(NOT libs)
        continue()
      endif()
      foreach(lib ${libs})
        # A static library's private dependencies appear as $<LINK_ONLY:name>.
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
        if(NOT TARGET "${lib}" OR lib IN_LIST seen)
          continue()
        endif()
        list(APPEND seen ${lib})
        if(lib MATCHES "^lumetra_")
          list(APPEND queue ${lib})
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${out_var} ${seen} PARENT_SCOPE)
endfunction()

# lumetra_layer(TARGET NEVER lib... BECAUSE text)
function(lumetra_layer target)
  cmake_parse_arguments(L "" "BECAUSE" "NEVER" ${ARGN})
  if(NOT TARGET ${target})
    return()
  endif()
  lumetra_linked_closure(${target} linked)
  foreach(lib ${L_NEVER})
    if(lib IN_LIST linked AND NOT "${target}->${lib}" IN_LIST LUMETRA_LAYER_EXCEPTIONS)
      message(FATAL_ERROR "${target} links ${lib}: ${L_BECAUSE}")
    endif()
  endforeach()
endfunction()

# Links allowed against the rules below, each "target->library" with its reason; none today.
set(LUMETRA_LAYER_EXCEPTIONS
)

set(above_core lumetra_privacy lumetra_observer lumetra_native_linux lumetra_native_fake lumetra_mail
    lumetra_shell lumetra_relay lumetra_service lumetra_window)
lumetra_layer(lumetra_core NEVER ${above_core}
  BECAUSE "the core links nothing of ours above it")
foreach(native lumetra_native_linux lumetra_native_fake)
  lumetra_layer(${native} NEVER lumetra_shell lumetra_observer lumetra_window
    BECAUSE "the bridge and its Linux layer sit below the shell, the observer and the window")
endforeach()
lumetra_layer(lumetra_shell
  NEVER lumetra_window lumetra_service lumetra_native_linux
        PkgConfig::SECRET PkgConfig::GIO PkgConfig::XCB PkgConfig::WAYLAND PkgConfig::WEBKIT
  BECAUSE "the shell reaches the desktop only through the bridge, and sits beside the window and the service")
lumetra_layer(lumetra_relay NEVER lumetra_shell
  BECAUSE "the relay sits below the shell")
lumetra_layer(lumetra_window NEVER lumetra_native_linux lumetra_service
  BECAUSE "the window meets the platform only through the bridge")
