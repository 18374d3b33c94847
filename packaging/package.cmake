# The Debian package of the agent root: `cpack -G DEB` in the build directory
# (or `cmake --build build --target package`). Its files go to
# /opt/mpi-debug-agent whatever prefix the build was configured with; the
# libraries that the binaries link are found by dpkg-shlibdeps, the debug
# server that the root links to is a dependency of its own.
set(AGENT_PACKAGE_MAINTAINER "MPI debug agent maintainers <root@localhost>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${AGENT_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "per-rank debug agent for hung MPI jobs, and its corvel service")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "The agent is started by mpirun, srun or hydra in place of the application,"
  "one per rank: it starts lldb-server for its rank and reports the port to"
  "corvel, the service that connects to every rank and shows who waits for"
  "whom. Installed as a complete agent root in /opt/${AGENT_PACKAGE_NAME}.")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/${AGENT_PACKAGE_NAME})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${AGENT_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "lldb-16")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "openmpi-bin | mpich, slurm-client")
include(CPack)
