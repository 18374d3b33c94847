# Install-time part of the agent root: its links to files of the system
# (AGENT_ROOT_LINKS, NAME=TARGET pairs set by the install rules). A link is
# made even when its target is missing here: the package's dependencies
# provide the target on the machines where it is installed.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
foreach(link ${AGENT_ROOT_LINKS})
  string(REPLACE "=" ";" pair "${link}")
  list(GET pair 0 name)
  list(GET pair 1 target)
  message(STATUS "Installing: ${root}/${name} -> ${target}")
  file(REMOVE ${root}/${name})
  file(CREATE_LINK ${target} ${root}/${name} SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_PREFIX}/${name})
endforeach()
