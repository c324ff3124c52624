# The version text built into the program, LUMETRA_PROGRAM_VERSION.
#
# -DLUMETRA_VERSION=TEXT names it (scripts/package.sh and scripts/run.sh pass the project's
# version). Without it, as a distribution packager builds, it is the project's version,
# PROJECT_VERSION, with "-dev" after it where the tree isn't that release:
#   - a git checkout is the release only when HEAD is exactly the tag vX.Y.Z (or X.Y.Z) of
#     PROJECT_VERSION and nothing is changed; any other commit, or a changed tree, is
#     X.Y.Z-dev, and so is a checkout whose state can't be read (no git);
#   - a tree that isn't a checkout is a release's source (a release is the only tree
#     handed out without its history) and says X.Y.Z.
# A text that isn't a release's version (X.Y.Z-dev) marks a development build, which never
# looks for updates. The text is read when the tree is configured.
set(LUMETRA_VERSION "" CACHE STRING
    "version text built into the program (empty: the project's version, with -dev where the tree isn't that release)")

function(lumetra_tree_version out_var)
  set(release ${PROJECT_VERSION})
  set(dev ${PROJECT_VERSION}-dev)
  if(NOT EXISTS "${PROJECT_SOURCE_DIR}/.git")
    set(${out_var} ${release} PARENT_SCOPE)
    return()
  endif()
  find_package(Git QUIET)
  if(NOT GIT_FOUND)
    set(${out_var} ${dev} PARENT_SCOPE)
    return()
  endif()
  execute_process(
    COMMAND ${GIT_EXECUTABLE} -C "${PROJECT_SOURCE_DIR}" describe --tags --exact-match --dirty
    OUTPUT_VARIABLE tag OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND (tag STREQUAL "v${PROJECT_VERSION}" OR tag STREQUAL "${PROJECT_VERSION}"))
    set(${out_var} ${release} PARENT_SCOPE)
  else()
    set(${out_var} ${dev} PARENT_SCOPE)
  endif()
endfunction()

# "dev" was the default text of trees configured before the project's version was read.
if(LUMETRA_VERSION STREQUAL "" OR LUMETRA_VERSION STREQUAL "dev")
  lumetra_tree_version(LUMETRA_PROGRAM_VERSION)
else()
  set(LUMETRA_PROGRAM_VERSION "${LUMETRA_VERSION}")
endif()
message(STATUS "Version: ${LUMETRA_PROGRAM_VERSION}")
