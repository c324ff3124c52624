# What `cmake --install` (and so the package) puts on the system, collected from every
# component: each call installs its files and adds them to one list, which the package's
# check compares with what the package holds. The desktop's pieces (the desktop entry,
# the icons, the AppStream metainfo, and any desktop's extension or script) go through
# lumetra_install_desktop.
include(GNUInstallDirs)

# lumetra_install_desktop(DESTINATION dir FILES file... | DIRECTORY folder)
# `dir` is relative to the install prefix; a DIRECTORY installs as dir/<folder's name>.
function(lumetra_install_desktop)
  cmake_parse_arguments(I "" "DESTINATION;DIRECTORY" "FILES" ${ARGN})
  if(NOT I_DESTINATION)
    message(FATAL_ERROR "lumetra_install_desktop: DESTINATION is missing")
  endif()
  if(I_FILES)
    install(FILES ${I_FILES} DESTINATION ${I_DESTINATION})
    foreach(f ${I_FILES})
      get_filename_component(name "${f}" NAME)
      set_property(GLOBAL APPEND PROPERTY LUMETRA_INSTALLED "${I_DESTINATION}/${name}")
    endforeach()
  endif()
  if(I_DIRECTORY)
    install(DIRECTORY ${I_DIRECTORY} DESTINATION ${I_DESTINATION})
    get_filename_component(name "${I_DIRECTORY}" NAME)
    file(GLOB_RECURSE inside RELATIVE "${I_DIRECTORY}" CONFIGURE_DEPENDS "${I_DIRECTORY}/*")
    foreach(f ${inside})
      set_property(GLOBAL APPEND PROPERTY LUMETRA_INSTALLED "${I_DESTINATION}/${name}/${f}")
    endforeach()
  endif()
endfunction()

# lumetra_install_program(target): the program into bin/.
function(lumetra_install_program target)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set_property(GLOBAL APPEND PROPERTY LUMETRA_INSTALLED "${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>")
endfunction()
