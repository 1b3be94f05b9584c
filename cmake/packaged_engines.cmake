# The packaged engines: Debian's photorec and testdisk copied into the build's
# resource directory under the names and layout the application looks for,
# and the SHA-256 digests of the copies written into a generated header. The
# application accepts only files with these digests.
find_program(HOLVEN_PHOTOREC_PROGRAM photorec PATHS /usr/bin /usr/sbin NO_CACHE)
find_program(HOLVEN_TESTDISK_PROGRAM testdisk PATHS /usr/bin /usr/sbin NO_CACHE)
if(NOT HOLVEN_PHOTOREC_PROGRAM OR NOT HOLVEN_TESTDISK_PROGRAM)
  message(FATAL_ERROR
    "The engines photorec and testdisk were not found. Install Debian's testdisk package "
    "(apt-get install testdisk, or run scripts/setup.sh) and configure again.")
endif()

set(HOLVEN_ENGINE_DIR ${PROJECT_BINARY_DIR}/resources/engines/windows)
file(MAKE_DIRECTORY ${HOLVEN_ENGINE_DIR})
file(COPY_FILE ${HOLVEN_PHOTOREC_PROGRAM} ${HOLVEN_ENGINE_DIR}/photorec_win.exe ONLY_IF_DIFFERENT)
file(COPY_FILE ${HOLVEN_TESTDISK_PROGRAM} ${HOLVEN_ENGINE_DIR}/testdisk_win.exe ONLY_IF_DIFFERENT)
file(CHMOD ${HOLVEN_ENGINE_DIR}/photorec_win.exe ${HOLVEN_ENGINE_DIR}/testdisk_win.exe
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(SHA256 ${HOLVEN_ENGINE_DIR}/photorec_win.exe HOLVEN_PHOTOREC_SHA256)
file(SHA256 ${HOLVEN_ENGINE_DIR}/testdisk_win.exe HOLVEN_TESTDISK_SHA256)
set(HOLVEN_ENGINE_DEVELOPMENT_ROOT ${PROJECT_BINARY_DIR})
configure_file(${PROJECT_SOURCE_DIR}/src/engines/packaged_engine_digests.h.in
               ${PROJECT_BINARY_DIR}/generated/src/engines/packaged_engine_digests.h @ONLY)
